// The XHTTP client: the pool of the connections its requests ride on, and the exchanges of each
// mode.
#include "transport/xhttp/xhttp.hpp"

#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "common/frame/aead.hpp"
#include "common/net/gather_write.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/wait_queue.hpp"
#include "common/utils/fastrand.hpp"
#include "component/http/client.hpp"
#include "component/http/h1.hpp"
#include "component/http/http.hpp"
#include "transport/xhttp/xhttp_internal.hpp"

namespace ferrox::transport::xhttp {
using detail::MakeFlavour;
using detail::OneWay;
using detail::XConn;
namespace {

std::string StatusLine(unsigned status) {
  return fmt::format("{} {}", status, http::StatusText(status));
}

std::string NewSessionID() {
  std::byte raw[16];
  common::frame::RandomBytes(raw);
  std::string out;
  for (std::byte b : raw) out += fmt::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

// A request head with the configured fields and the padding Referer.
Result<http::Request> Head(const Config& config, std::string method) {
  http::Request head;
  head.method = std::move(method);
  head.headers = config.RequestHeader();
  auto padding = config.RandomPadding();
  if (!padding) return padding.error();
  if (!padding->empty()) {
    head.headers.Set("Referer", fmt::format("https://{}{}?x_padding={}", config.host, config.BasePath(), *padding));
  }
  return head;
}

// The upload of a packet-up connection: one POST per chunk, one at a time, each awaited.
class PacketUpWriter final : public OneWay {
 public:
  PacketUpWriter(std::shared_ptr<Client::Flavour> flavour, const Config& config, Range post, std::string session_id,
                 net::ConnPtr peer)
      : OneWay(std::move(peer)), flavour_(std::move(flavour)), config_(config), post_(post), id_(std::move(session_id)) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }
  ~PacketUpWriter() override { cancel_(); }

  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::New("xhttp: upload is write-only")}; }
  Task<IoResult> Write(std::span<const std::byte> data) override {
    auto guard = co_await mu_.ScopedLock();
    size_t chunk = static_cast<size_t>(std::max<int64_t>(post_.Draw(), 1));
    co_return co_await common::net::WriteInPieces(data, chunk, [this](auto part) { return Post(part); });
  }
  using Conn::Write;
  Error Close() override {
    cancel_();
    return {};
  }

 private:
  Task<Error> Post(std::span<const std::byte> part) {
    auto request = Head(config_, "POST");
    if (!request) co_return request.error();
    request->body.assign(reinterpret_cast<const char*>(part.data()), part.size());
    std::string path = fmt::format("{}{}/{}", config_.BasePath(), id_, seq_++);
    auto status = co_await flavour_->Post(ctx_, std::move(*request), std::move(path));
    if (!status) co_return status.error();
    if (*status != 200) co_return Error::Format("xhttp packet-up bad status: {}", StatusLine(*status));
    co_return Error{};
  }

  std::shared_ptr<Client::Flavour> flavour_;
  const Config config_;
  Range post_;
  std::string id_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  common::runtime::AsyncMutex mu_;
  uint64_t seq_ = 0;
};

// A drawn bound that is at least one, else `none`.
int64_t DrawOr(const Range& r, int64_t none) { return r.max >= 1 ? r.Draw() : none; }

}  // namespace

// Pooled flavours: each stream takes the least busy one that is still allowed another hand-out,
// or a new one while the pool has room; a flavour past its limits closes once its last stream
// gives it back.
class Client::ReuseManager : public std::enable_shared_from_this<ReuseManager> {
 public:
  using Maker = std::function<Result<std::shared_ptr<Flavour>>()>;
  struct Entry {
    std::shared_ptr<Flavour> flavour;
    int64_t open = 0;
    int64_t left = 0;
    int64_t reused = 0;
    int64_t max_reuse = 0;  // 0: any
    std::optional<std::chrono::steady_clock::time_point> unreusable_at;
    bool closed = false;
    void CloseOnce() {
      if (closed) return;
      closed = true;
      flavour->Close();
    }
    bool Spent(std::chrono::steady_clock::time_point now) const {
      return left <= 0 || (max_reuse > 0 && reused >= max_reuse) || (unreusable_at && now >= *unreusable_at);
    }
  };
  // A hand-out of an entry; Release gives it back (once).
  struct Lease {
    std::shared_ptr<ReuseManager> manager;
    std::shared_ptr<Entry> entry;
    std::atomic<bool> released{false};
    void Release() {
      if (!released.exchange(true)) manager->Release(*entry);
    }
  };

  static Result<std::shared_ptr<ReuseManager>> New(const ReuseConfig& c, Maker maker) {
    auto m = std::make_shared<ReuseManager>();
    struct Field {
      const std::string& text;
      Range* out;
      const char* name;
    } fields[] = {{c.max_concurrency, &m->max_concurrency_, "max-concurrency"},
                  {c.max_connections, &m->max_connections_, "max-connections"},
                  {c.c_max_reuse_times, &m->c_max_reuse_times_, "c-max-reuse-times"},
                  {c.h_max_request_times, &m->h_max_request_times_, "h-max-request-times"},
                  {c.h_max_reusable_secs, &m->h_max_reusable_secs_, "h-max-reusable-secs"}};
    for (const Field& f : fields) {
      auto r = ParseRange(f.text, "0");
      if (!r) return Error::Wrap(fmt::format("invalid {}", f.name), r.error());
      *f.out = *r;
    }
    m->concurrency_ = m->max_concurrency_.Draw();
    m->connections_ = m->max_connections_.Draw();
    m->maker_ = std::move(maker);
    return m;
  }

  Result<std::shared_ptr<Lease>> Get() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (closed_) return Error::Closed();
    std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
      if (!e->closed && e->open == 0 && (e->left <= 0 || (e->unreusable_at && now >= *e->unreusable_at))) {
        e->CloseOnce();
      }
      return e->closed;
    });
    std::shared_ptr<Entry> pick;
    for (const auto& e : entries_) {
      if (e->left <= 0 || (e->max_reuse >= 1 && e->reused >= e->max_reuse)) continue;
      if (concurrency_ >= 1 && e->open >= concurrency_) continue;
      if (!pick || e->open < pick->open) pick = e;
    }
    if (pick) {
      ++pick->reused;
    } else {
      if (connections_ >= 1 && static_cast<int64_t>(entries_.size()) >= connections_) {
        return Error::New("manager: no available connection");
      }
      auto flavour = maker_();
      if (!flavour) return flavour.error();
      pick = std::make_shared<Entry>();
      pick->flavour = std::move(*flavour);
      pick->left = DrawOr(h_max_request_times_, 1073741823);
      if (h_max_reusable_secs_.max > 0) pick->unreusable_at = now + std::chrono::seconds(h_max_reusable_secs_.Draw());
      pick->max_reuse = c_max_reuse_times_.max > 0 ? c_max_reuse_times_.Draw() : 0;
      entries_.push_back(pick);
    }
    ++pick->open;
    if (pick->left > 0) --pick->left;
    auto lease = std::make_shared<Lease>();
    lease->manager = shared_from_this();
    lease->entry = pick;
    return lease;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& e : entries_) e->CloseOnce();
    entries_.clear();
  }

  // Pooled flavours alive.
  size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void Release(Entry& e) {
    std::lock_guard lock(mu_);
    e.open = std::max<int64_t>(e.open - 1, 0);
    if (e.open == 0 && e.Spent(std::chrono::steady_clock::now())) e.CloseOnce();
  }

  Range max_concurrency_, max_connections_, c_max_reuse_times_, h_max_request_times_, h_max_reusable_secs_;
  int64_t concurrency_ = 0, connections_ = 0;
  Maker maker_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
  bool closed_ = false;
};

struct Client::Sides {
  std::shared_ptr<Flavour> up, down;
  std::shared_ptr<ReuseManager::Lease> up_lease, down_lease;
  // Gives the pooled flavours back, or closes the fresh ones; every stream's close and every
  // failed dial runs it.
  std::function<void()> Releaser() const {
    if (up_lease) {
      return [up = up_lease, down = down_lease] {
        up->Release();
        if (down) down->Release();
      };
    }
    return [up = up, down = down] {
      up->Close();
      if (down != up) down->Close();
    };
  }
};

// "auto" by what the server is likely to front: a REALITY server passes plain streams, so the
// stream modes; otherwise packet-up, which every HTTP front end carries.
std::string ResolveMode(const Config& config, bool reality) {
  std::string mode = config.mode.empty() ? "auto" : config.mode;
  if (mode != "auto") return mode;
  if (!reality) return "packet-up";
  return config.download ? "stream-up" : "stream-one";
}

Result<std::shared_ptr<Client>> Client::New(Config config, Dials upload, std::optional<Dials> download, bool reality) {
  std::string mode = ResolveMode(config, reality);
  if (mode != "packet-up" && mode != "stream-up" && mode != "stream-one") {
    return Error::Format("xhttp mode {} is not implemented yet", config.mode);
  }
  auto post = config.GetNormalizedScMaxEachPostBytes();
  if (!post) return post.error();
  auto client = std::make_shared<Client>(Private{}, config, mode, *post);
  const Config& down_config = client->DownloadConfig();
  Dials down_dials = config.download && download ? *download : upload;
  if (config.reuse) {
    client->upload_pool_ = TRY(ReuseManager::New(*config.reuse, [c = config, upload] { return MakeFlavour(c, upload); }));
    if (config.download) {
      if (!download) return Error::New("xhttp: download manager requires download transport maker");
      if (down_config.reuse) {
        client->download_pool_ = TRY(ReuseManager::New(
            *down_config.reuse, [c = down_config, down_dials] { return MakeFlavour(c, down_dials); }));
      }
    }
  } else {
    // A flavour made now refuses a bad ALPN list or a missing QUIC dial at once, not at the first dial.
    TRY(MakeFlavour(config, upload))->Close();
    if (config.download) TRY(MakeFlavour(down_config, down_dials))->Close();
  }
  client->upload_dials_ = std::move(upload);
  if (config.download) client->download_dials_ = std::move(down_dials);
  return client;
}

Client::Client(Private, Config config, std::string mode, Range post)
    : config_(std::move(config)), mode_(std::move(mode)), post_(post) {}

Client::~Client() { Close(); }

Error Client::Close() {
  if (upload_pool_) upload_pool_->Close();
  if (download_pool_) download_pool_->Close();
  return {};
}

Result<Client::Sides> Client::Take() {
  Sides sides;
  if (upload_pool_) {
    auto up = upload_pool_->Get();
    if (!up) return up.error();
    sides.up_lease = *up;
    sides.up = (*up)->entry->flavour;
    if (download_pool_) {
      auto down = download_pool_->Get();
      if (!down) {
        sides.up_lease->Release();
        return down.error();
      }
      sides.down_lease = *down;
      sides.down = (*down)->entry->flavour;
    } else {
      sides.down = sides.up;
    }
    return sides;
  }
  // Unpooled, each stream rides connections of its own.
  sides.up = TRY(MakeFlavour(config_, upload_dials_));
  sides.down = sides.up;
  if (download_dials_) {
    auto down = MakeFlavour(DownloadConfig(), *download_dials_);
    if (!down) {
      sides.up->Close();
      return down.error();
    }
    sides.down = *down;
  }
  return sides;
}

Task<Result<net::ConnPtr>> Client::Dial() {
  if (mode_ == "stream-one") co_return co_await DialStreamOne();
  if (mode_ == "stream-up") co_return co_await DialStreamUp();
  co_return co_await DialPacketUp();
}

namespace {
// A response whose head is awaited by the first read, not by the dial: a front end (nginx over
// HTTP/2) may hold the head back until body bytes come, and none come before the uploads that the
// dial's caller sends. A head that `ok` refuses fails every read with "xhttp <what> bad status".
class AnsweredLater final : public net::WrapperConn {
 public:
  AnsweredLater(Exchange exchange, bool (*ok)(unsigned), std::string what)
      : WrapperConn(exchange.conn), head_(std::move(exchange.head)), ok_(ok), what_(std::move(what)) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (!answered_) {
      answered_ = true;
      auto answer = co_await head_();
      if (!answer) {
        failed_ = answer.error();
      } else if (!ok_(answer->status)) {
        failed_ = Error::Format("xhttp {} bad status: {}", what_, StatusLine(answer->status));
      }
    }
    if (failed_) co_return IoResult{0, failed_};
    co_return co_await inner_->Read(buf);
  }
  using WrapperConn::Write;

 private:
  std::function<Task<Result<http::Response>>()> head_;
  bool (*ok_)(unsigned);
  const std::string what_;
  bool answered_ = false;  // the reading task's
  Error failed_;
};

bool Exactly200(unsigned status) { return status == 200; }
bool Any2xx(unsigned status) { return status / 100 == 2; }

Result<http::Request> StreamHead(const Config& config) {
  auto head = Head(config, "POST");
  if (head && !config.no_grpc_header) head->headers.Set("Content-Type", "application/grpc");
  return head;
}
}  // namespace

namespace {
// Waits for a download's answer head: exactly 200, else "xhttp <what> bad status" (and the
// download is closed).
Task<Error> Answered(Exchange& download, std::string_view what) {
  auto answer = co_await download.head();
  if (answer && answer->status == 200) co_return Error{};
  download.conn->Close();
  if (!answer) co_return answer.error();
  co_return Error::Format("xhttp {} bad status: {}", what, StatusLine(answer->status));
}

// Runs `release` when a dial fails; a dial that succeeds hands it to the stream.
struct ReleaseUnlessKept {
  std::function<void()> release;
  ~ReleaseUnlessKept() {
    if (release) release();
  }
  std::function<void()> Keep() { return std::exchange(release, nullptr); }
};
}  // namespace

Task<Result<net::ConnPtr>> Client::DialStreamOne() {
  CO_TRY(auto sides, Take());
  ReleaseUnlessKept guard{sides.Releaser()};
  CO_TRY(auto head, StreamHead(config_));
  CO_TRY(auto exchange, co_await sides.up->Open(std::move(head), config_.BasePath(), true));
  net::ConnPtr upload = exchange.conn;
  co_return net::ConnPtr(std::make_shared<XConn>(
      std::make_shared<AnsweredLater>(std::move(exchange), Any2xx, "stream-one"), upload, guard.Keep()));
}

Task<Result<net::ConnPtr>> Client::DialStreamUp() {
  CO_TRY(auto sides, Take());
  ReleaseUnlessKept guard{sides.Releaser()};
  const Config& down_config = DownloadConfig();
  std::string id = NewSessionID();
  CO_TRY(auto get, Head(down_config, "GET"));
  CO_TRY(auto download, co_await sides.down->Open(std::move(get), down_config.BasePath() + id, false));
  if (Error err = co_await Answered(download, "stream-up download")) co_return err;
  auto head = StreamHead(config_);
  if (!head) {
    download.conn->Close();
    co_return head.error();
  }
  auto upload = co_await sides.up->Open(std::move(*head), config_.BasePath() + id, true);
  if (!upload) {
    download.conn->Close();
    co_return upload.error();
  }
  // The upload's answer carries nothing but padding; a bad one ends the upload.
  auto drain = [](Exchange upload) -> Task<void> {
    auto answer = co_await upload.head();
    if (!answer || answer->status / 100 != 2) {
      upload.conn->Close();
      co_return;
    }
    std::vector<std::byte> buf(4096);
    while (!(co_await upload.conn->Read(buf)).err) {
    }
  };
  net::ConnPtr up = upload->conn;
  common::runtime::Spawn(up->GetExecutor(), drain(std::move(*upload)), "xhttp upload answer");
  co_return net::ConnPtr(std::make_shared<XConn>(download.conn, up, guard.Keep()));
}

Task<Result<net::ConnPtr>> Client::DialPacketUp() {
  CO_TRY(auto sides, Take());
  ReleaseUnlessKept guard{sides.Releaser()};
  const Config& down_config = DownloadConfig();
  std::string id = NewSessionID();
  CO_TRY(auto head, Head(down_config, "GET"));
  CO_TRY(auto download, co_await sides.down->Open(std::move(head), down_config.BasePath() + id, false));
  auto writer = std::make_shared<PacketUpWriter>(sides.up, config_, post_, id, download.conn);
  if (sides.down == sides.up) {
    // One connection keeps the download ahead of the first post, so its answer may wait for a read.
    co_return net::ConnPtr(std::make_shared<XConn>(
        std::make_shared<AnsweredLater>(std::move(download), Exactly200, "packet-up download"), writer, guard.Keep()));
  }
  // On connections of their own a post could reach the server before the session exists: the
  // download must be answered first.
  if (Error err = co_await Answered(download, "packet-up download")) co_return err;
  co_return net::ConnPtr(std::make_shared<XConn>(download.conn, writer, guard.Keep()));
}

}  // namespace ferrox::transport::xhttp
