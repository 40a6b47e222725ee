#include "common/net/asio_error.hpp"

#include <boost/asio/error.hpp>

namespace ferrox::common::net {

Error FromAsio(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (!ec) return {};
  if (ec == ae::eof) return Error::EOF_();
  if (ec == ae::operation_aborted) return Error::Canceled();
  // A descriptor already closed by us: the same text a read after Close gives.
  if (ec == ae::bad_descriptor) return Error::Closed();
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return Error::FromErrno(ec.value());
  }
  if (ec == ae::host_not_found || ec == ae::host_not_found_try_again) return Error::New("no such host");
  if (ec == ae::no_data) return Error::New("no such host");
  return Error::New(ec.message());
}

}  // namespace ferrox::common::net
