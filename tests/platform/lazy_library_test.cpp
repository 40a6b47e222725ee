// The release link's lazy bindings (cmake/lazy), linked here in place of the libraries' own
// definitions: each call goes through the binding into the real library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "gssapi.hpp"
#include "library.hpp"

#include <p11-kit/uri.h>

namespace ferrox::lazy {
namespace {

constinit const Library kAbsent{"libferrox-absent.so.0"};

std::string_view Bytes(gss_OID oid) { return {static_cast<const char*>(oid->elements), oid->length}; }

TEST(LazyLibrary, GssapiNameRoundTripsThroughTheLibrary) {
  OM_uint32 minor = 0;
  std::string text = "host@example";
  gss_buffer_desc input{text.size(), text.data()};
  gss_name_t name = GSS_C_NO_NAME;
  ASSERT_EQ(gss_import_name(&minor, &input, GSS_C_NT_HOSTBASED_SERVICE, &name), GSS_S_COMPLETE);

  gss_buffer_desc shown{};
  gss_OID type = GSS_C_NO_OID;
  ASSERT_EQ(gss_display_name(&minor, name, &shown, &type), GSS_S_COMPLETE);
  EXPECT_EQ(std::string_view(static_cast<const char*>(shown.value), shown.length), "host@example");
  EXPECT_EQ(Bytes(type), Bytes(GSS_C_NT_HOSTBASED_SERVICE));
  EXPECT_EQ(gss_release_buffer(&minor, &shown), GSS_S_COMPLETE);
  EXPECT_EQ(gss_release_name(&minor, &name), GSS_S_COMPLETE);
  EXPECT_EQ(name, GSS_C_NO_NAME);
}

// Our name types carry the same bytes as the library's own.
TEST(LazyLibrary, GssapiNameTypesMatchTheLibrarys) {
  Library gssapi{"libgssapi_krb5.so.2"};
  for (auto [symbol, ours] : {std::pair{"GSS_C_NT_HOSTBASED_SERVICE", GSS_C_NT_HOSTBASED_SERVICE},
                              std::pair{"GSS_C_NT_USER_NAME", GSS_C_NT_USER_NAME}}) {
    auto* theirs = static_cast<gss_OID*>(gssapi.Symbol(symbol));
    ASSERT_NE(theirs, nullptr) << symbol;
    EXPECT_EQ(Bytes(ours), Bytes(*theirs)) << symbol;
  }
}

TEST(LazyLibrary, P11KitUriRoundTripsThroughTheLibrary) {
  P11KitUri* uri = p11_kit_uri_new();
  ASSERT_NE(uri, nullptr);
  ASSERT_EQ(p11_kit_uri_parse("pkcs11:token=a;object=b", P11_KIT_URI_FOR_ANY, uri), P11_KIT_URI_OK);
  char* text = nullptr;
  ASSERT_EQ(p11_kit_uri_format(uri, P11_KIT_URI_FOR_OBJECT_ON_TOKEN, &text), P11_KIT_URI_OK);
  EXPECT_STREQ(text, "pkcs11:token=a;object=b");
  std::free(text);
  EXPECT_EQ(p11_kit_uri_parse("http://example", P11_KIT_URI_FOR_ANY, uri), P11_KIT_URI_BAD_SCHEME);
  p11_kit_uri_free(uri);
}

// Where the library cannot be opened, a call fails the way the library itself reports failure.
TEST(LazyLibrary, AbsentLibraryGivesTheLibrarysFailure) {
  EXPECT_EQ(kAbsent.Symbol("gss_import_name"), nullptr);
  OM_uint32 minor = 7;
  gss_name_t name = GSS_C_NO_NAME;
  EXPECT_EQ((Forward<kAbsent, gss_import_name>("gss_import_name", kGssUnavailable, &minor, GSS_C_NO_BUFFER,
                                                GSS_C_NT_HOSTBASED_SERVICE, &name)),
            GSS_S_UNAVAILABLE);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ((Forward<kAbsent, p11_kit_uri_new>("p11_kit_uri_new", kReturns<nullptr>)), nullptr);
}

}  // namespace
}  // namespace ferrox::lazy
