// The p11-kit functions GnuTLS references (PKCS#11 modules, token URIs, PINs), bound on first use
// (library.hpp). The engine configures no PKCS#11 token, so they are reached rarely if at all.
// Where the library cannot be opened each answers as p11-kit does on failure: nullptr, an error
// code, no match.
#include <p11-kit/p11-kit.h>
#include <p11-kit/pin.h>
#include <p11-kit/uri.h>

#include "library.hpp"

namespace {

// Supplies p11-kit's public functions as thin forwarders that open the library when the first of
// them is called. The arguments pass through FERROX_P11 unchanged, together with a fallback chosen
// per function, since the return types and their failure values differ. All share this one library
// object, so a failed open makes every forwarder use its fallback from then on. The fallbacks
// ignore their arguments, which means output parameters are left unwritten.
constinit const ferrox::lazy::Library kP11Kit{"libp11-kit.so.0"};

}  // namespace

using ferrox::lazy::kNothing;
using ferrox::lazy::kReturns;

// __VA_OPT__ drops the comma for functions without parameters, such as p11_kit_message. A fallback
// must convert to the declared return type: nullptr fits any pointer, while void functions need
// kNothing, because returning a value from them would not compile. The fallback is a macro
// argument, so it must not contain a comma outside parentheses.
#define FERROX_P11(fn, fallback, ...) ::ferrox::lazy::Forward<kP11Kit, fn>(#fn, fallback __VA_OPT__(, ) __VA_ARGS__)

extern "C" {

// Modules.
CK_FUNCTION_LIST** p11_kit_modules_load(const char* reserved, int flags) {
  return FERROX_P11(p11_kit_modules_load, kReturns<nullptr>, reserved, flags);
}

CK_FUNCTION_LIST* p11_kit_module_load(const char* path, int flags) {
  return FERROX_P11(p11_kit_module_load, kReturns<nullptr>, path, flags);
}

CK_RV p11_kit_module_finalize(CK_FUNCTION_LIST* module) {
  // CKR_OK is 0, so the fallback has to be a nonzero code for the caller to see a failure.
  return FERROX_P11(p11_kit_module_finalize, kReturns<CKR_GENERAL_ERROR>, module);
}

void p11_kit_module_release(CK_FUNCTION_LIST* module) { FERROX_P11(p11_kit_module_release, kNothing, module); }

char* p11_kit_module_get_name(CK_FUNCTION_LIST* module) {
  return FERROX_P11(p11_kit_module_get_name, kReturns<nullptr>, module);
}

int p11_kit_module_get_flags(CK_FUNCTION_LIST* module) {
  // Zero means no flag is set; a caller cannot tell this from a module that really has none.
  return FERROX_P11(p11_kit_module_get_flags, kReturns<0>, module);
}

char* p11_kit_config_option(CK_FUNCTION_LIST* module, const char* option) {
  return FERROX_P11(p11_kit_config_option, kReturns<nullptr>, module, option);
}

const char* p11_kit_message(void) { return FERROX_P11(p11_kit_message, kReturns<nullptr>); }

const char* p11_kit_strerror(CK_RV rv) { return FERROX_P11(p11_kit_strerror, kReturns<nullptr>, rv); }

// The string is a fixed-width field padded with spaces and need not end in a null byte, hence
// max_length. The fallback of 0 reads as a blank field.
size_t p11_kit_space_strlen(const unsigned char* string, size_t max_length) {
  return FERROX_P11(p11_kit_space_strlen, kReturns<size_t{0}>, string, max_length);
}

char* p11_kit_space_strdup(const unsigned char* string, size_t max_length) {
  return FERROX_P11(p11_kit_space_strdup, kReturns<nullptr>, string, max_length);
}

// URIs.
P11KitUri* p11_kit_uri_new(void) { return FERROX_P11(p11_kit_uri_new, kReturns<nullptr>); }

// Without the library p11_kit_uri_new returned nullptr, so there is nothing to free and doing
// nothing is enough.
void p11_kit_uri_free(P11KitUri* uri) { FERROX_P11(p11_kit_uri_free, kNothing, uri); }

int p11_kit_uri_parse(const char* string, P11KitUriType type, P11KitUri* uri) {
  // P11_KIT_URI_OK is 0 and P11_KIT_URI_UNEXPECTED is not, so the caller sees a failed parse and
  // uri is left as it was.
  return FERROX_P11(p11_kit_uri_parse, kReturns<P11_KIT_URI_UNEXPECTED>, string, type, uri);
}

int p11_kit_uri_format(P11KitUri* uri, P11KitUriType type, char** string) {
  return FERROX_P11(p11_kit_uri_format, kReturns<P11_KIT_URI_UNEXPECTED>, uri, type, string);
}

CK_ATTRIBUTE_PTR p11_kit_uri_get_attribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type) {
  return FERROX_P11(p11_kit_uri_get_attribute, kReturns<nullptr>, uri, type);
}

// On the fallback count is not set, so the returned pointer must be checked before count is read.
CK_ATTRIBUTE_PTR p11_kit_uri_get_attributes(P11KitUri* uri, CK_ULONG* count) {
  return FERROX_P11(p11_kit_uri_get_attributes, kReturns<nullptr>, uri, count);
}

int p11_kit_uri_set_attribute(P11KitUri* uri, CK_ATTRIBUTE_PTR attribute) {
  return FERROX_P11(p11_kit_uri_set_attribute, kReturns<P11_KIT_URI_UNEXPECTED>, uri, attribute);
}

CK_INFO_PTR p11_kit_uri_get_module_info(P11KitUri* uri) {
  return FERROX_P11(p11_kit_uri_get_module_info, kReturns<nullptr>, uri);
}

CK_TOKEN_INFO_PTR p11_kit_uri_get_token_info(P11KitUri* uri) {
  return FERROX_P11(p11_kit_uri_get_token_info, kReturns<nullptr>, uri);
}

int p11_kit_uri_match_module_info(const P11KitUri* uri, const CK_INFO* info) {
  // A match is reported as nonzero, so 0 makes a missing library match nothing; the token variant
  // below follows the same rule.
  return FERROX_P11(p11_kit_uri_match_module_info, kReturns<0>, uri, info);
}

int p11_kit_uri_match_token_info(const P11KitUri* uri, const CK_TOKEN_INFO* info) {
  return FERROX_P11(p11_kit_uri_match_token_info, kReturns<0>, uri, info);
}

const char* p11_kit_uri_get_pin_source(const P11KitUri* uri) {
  return FERROX_P11(p11_kit_uri_get_pin_source, kReturns<nullptr>, uri);
}

const char* p11_kit_uri_get_pin_value(const P11KitUri* uri) {
  return FERROX_P11(p11_kit_uri_get_pin_value, kReturns<nullptr>, uri);
}

// PINs.
P11KitPin* p11_kit_pin_new_for_string(const char* value) {
  return FERROX_P11(p11_kit_pin_new_for_string, kReturns<nullptr>, value);
}

void p11_kit_pin_unref(P11KitPin* pin) { FERROX_P11(p11_kit_pin_unref, kNothing, pin); }

// As with the attribute list, length stays unset when nullptr is returned.
const unsigned char* p11_kit_pin_get_value(P11KitPin* pin, size_t* length) {
  return FERROX_P11(p11_kit_pin_get_value, kReturns<nullptr>, pin, length);
}

size_t p11_kit_pin_get_length(P11KitPin* pin) {
  return FERROX_P11(p11_kit_pin_get_length, kReturns<size_t{0}>, pin);
}

int p11_kit_pin_register_callback(const char* source, p11_kit_pin_callback callback, void* data,
                                  p11_kit_pin_destroy_func destroy) {
  // The fallback neither stores data nor calls destroy, so after -1 the caller still has to
  // dispose of data itself.
  return FERROX_P11(p11_kit_pin_register_callback, kReturns<-1>, source, callback, data, destroy);
}

void p11_kit_pin_unregister_callback(const char* source, p11_kit_pin_callback callback, void* data) {
  FERROX_P11(p11_kit_pin_unregister_callback, kNothing, source, callback, data);
}

P11KitPin* p11_kit_pin_request(const char* source, P11KitUri* uri, const char* description, P11KitPinFlags flags) {
  // nullptr tells the caller that no PIN was obtained, the same answer as when no callback
  // provides one.
  return FERROX_P11(p11_kit_pin_request, kReturns<nullptr>, source, uri, description, flags);
}

// Its signature is that of p11_kit_pin_callback, so it can itself be registered as a callback. The
// address then taken is that of this forwarder, which passes the call on to the library's
// implementation.
P11KitPin* p11_kit_pin_file_callback(const char* source, P11KitUri* uri, const char* description,
                                     P11KitPinFlags flags, void* data) {
  return FERROX_P11(p11_kit_pin_file_callback, kReturns<nullptr>, source, uri, description, flags, data);
}

}  // extern "C"
