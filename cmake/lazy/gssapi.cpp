// The GSSAPI functions and name types libssh references, bound on first use (library.hpp).
#include "gssapi.hpp"

namespace {

// Defines the GSSAPI entry points under their public names, so the linker is satisfied without the
// shared library. Each function passes its arguments unchanged through FERROX_GSS to the lazily
// opened library, and the address found is kept per function. A failed lookup is kept as well, so
// a function that was missing on its first call stays unavailable for the life of the process. The
// two name types are data rather than functions, cannot be forwarded on a call, and therefore live
// here.
constinit const ferrox::lazy::Library kGssapi{"libgssapi_krb5.so.2"};

// The standard name types (RFC 2744), by value: an implementation compares name types by their
// bytes, not by address. 1.2.840.113554.1.2.1.4 and 1.2.840.113554.1.2.1.1.
unsigned char kHostBasedServiceBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
unsigned char kUserNameBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
// The descriptor points at the array without copying it, so both need static storage. The length
// comes from sizeof and follows the array.
gss_OID_desc kHostBasedService{sizeof kHostBasedServiceBytes, kHostBasedServiceBytes};
gss_OID_desc kUserName{sizeof kUserNameBytes, kUserNameBytes};

}  // namespace

// The one argument fn supplies both the declared type and the symbol string, so the two cannot
// drift apart. Inside each definition fn names the forwarder itself, but only its type is used:
// the lookup goes through the library's own handle and does not come back here. The fallback takes
// the minor status pointer first, so that must be the first argument of every function using this
// macro.
#define FERROX_GSS(fn, ...) ::ferrox::lazy::Forward<kGssapi, fn>(#fn, ::ferrox::lazy::kGssUnavailable, __VA_ARGS__)

extern "C" {

// These are pointer variables because the GSSAPI header declares them so. They are valid before
// the library has been opened.
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &kHostBasedService;
gss_OID GSS_C_NT_USER_NAME = &kUserName;

// When the library is missing, only minor is written; context, output, flags and the other results
// keep the values the caller gave them. This holds for all the forwarders below, so results may be
// read only after checking the status.
OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t* context, gss_cred_id_t acceptor,
                                 gss_buffer_t input, gss_channel_bindings_t bindings, gss_name_t* source,
                                 gss_OID* mech, gss_buffer_t output, OM_uint32* flags, OM_uint32* time,
                                 gss_cred_id_t* delegated) {
  return FERROX_GSS(gss_accept_sec_context, minor, context, acceptor, input, bindings, source, mech, output, flags,
                    time, delegated);
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, gss_name_t name, OM_uint32 time_req, gss_OID_set mechs,
                           gss_cred_usage_t usage, gss_cred_id_t* cred, gss_OID_set* actual, OM_uint32* time) {
  return FERROX_GSS(gss_acquire_cred, minor, name, time_req, mechs, usage, cred, actual, time);
}

OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set* set) {
  return FERROX_GSS(gss_add_oid_set_member, minor, member, set);
}

OM_uint32 gss_create_empty_oid_set(OM_uint32* minor, gss_OID_set* set) {
  return FERROX_GSS(gss_create_empty_oid_set, minor, set);
}

OM_uint32 gss_display_name(OM_uint32* minor, gss_name_t name, gss_buffer_t output, gss_OID* type) {
  return FERROX_GSS(gss_display_name, minor, name, output, type);
}

// On the fallback message_context is not advanced. A caller that loops until it becomes zero has
// to stop on the error status instead.
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int status_type, gss_OID mech,
                             OM_uint32* message_context, gss_buffer_t text) {
  return FERROX_GSS(gss_display_status, minor, status, status_type, mech, message_context, text);
}

OM_uint32 gss_get_mic(OM_uint32* minor, gss_ctx_id_t context, gss_qop_t qop, gss_buffer_t message,
                      gss_buffer_t token) {
  // Message and token have the same type, so swapping them would still compile; the order here
  // must follow the declaration.
  return FERROX_GSS(gss_get_mic, minor, context, qop, message, token);
}

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t input, gss_OID type, gss_name_t* name) {
  return FERROX_GSS(gss_import_name, minor, input, type, name);
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* mechs) {
  return FERROX_GSS(gss_indicate_mechs, minor, mechs);
}

// The context is passed by address and goes through untouched, so the library can create it on the
// first round and continue it on later ones.
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t claimant, gss_ctx_id_t* context, gss_name_t target,
                               gss_OID mech, OM_uint32 req_flags, OM_uint32 time_req,
                               gss_channel_bindings_t bindings, gss_buffer_t input, gss_OID* actual_mech,
                               gss_buffer_t output, OM_uint32* ret_flags, OM_uint32* time) {
  return FERROX_GSS(gss_init_sec_context, minor, claimant, context, target, mech, req_flags, time_req, bindings,
                    input, actual_mech, output, ret_flags, time);
}

OM_uint32 gss_inquire_cred(OM_uint32* minor, gss_cred_id_t cred, gss_name_t* name, OM_uint32* lifetime,
                           gss_cred_usage_t* usage, gss_OID_set* mechs) {
  return FERROX_GSS(gss_inquire_cred, minor, cred, name, lifetime, usage, mechs);
}

OM_uint32 gss_inquire_cred_by_mech(OM_uint32* minor, gss_cred_id_t cred, gss_OID mech, gss_name_t* name,
                                   OM_uint32* initiator_lifetime, OM_uint32* acceptor_lifetime,
                                   gss_cred_usage_t* usage) {
  // The two lifetimes are also of one type: initiator first, acceptor second.
  return FERROX_GSS(gss_inquire_cred_by_mech, minor, cred, mech, name, initiator_lifetime, acceptor_lifetime,
                    usage);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  return FERROX_GSS(gss_release_buffer, minor, buffer);
}

OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred) {
  return FERROX_GSS(gss_release_cred, minor, cred);
}

OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  return FERROX_GSS(gss_release_name, minor, name);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
  return FERROX_GSS(gss_release_oid_set, minor, set);
}

// The answer is in present, not in the return value, and the fallback does not set it.
OM_uint32 gss_test_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set set, int* present) {
  return FERROX_GSS(gss_test_oid_set_member, minor, member, set, present);
}

OM_uint32 gss_verify_mic(OM_uint32* minor, gss_ctx_id_t context, gss_buffer_t message, gss_buffer_t token,
                         gss_qop_t* qop) {
  // Success is status 0, while the fallback returns GSS_S_UNAVAILABLE, which is nonzero, so a
  // missing library cannot pass for a verified token.
  return FERROX_GSS(gss_verify_mic, minor, context, message, token, qop);
}

}  // extern "C"
