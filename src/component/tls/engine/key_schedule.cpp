/*
 * Runs a chain of HKDF extractions, salting each with a secret derived from the one before, and
 * expands labelled secrets from every stage. The constructor fills the early stage;
 * SetSharedSecret must run before handshake secrets are taken, and ToMaster after that before
 * application secrets, because nothing here checks the order.
 */
#include "component/tls/engine/key_schedule.hpp"

namespace ferrox::component::tls::engine {

KeySchedule::KeySchedule(const CipherSuite& suite, ByteView psk) : suite_(&suite) {
  Bytes zeros(HashSize(suite.hash), 0);
  // Without a PSK the input is a hash-length run of zeros, 32 bytes under SHA-256, so the chain
  // has the same shape either way.
  early_ = HkdfExtract(suite.hash, {}, psk.empty() ? ByteView(zeros) : psk);
}

Bytes KeySchedule::Derive(ByteView secret, std::string_view label, ByteView transcript_hash) const {
  return HkdfExpandLabel(suite_->hash, secret, label, transcript_hash, HashSize(suite_->hash));
}

Bytes KeySchedule::DeriveEmpty(ByteView secret, std::string_view label) const {
  // Hashes the empty string; an empty transcript_hash would expand to a different secret.
  return Derive(secret, label, Hash({}));
}

Bytes KeySchedule::ResumptionBinderKey() const { return DeriveEmpty(early_, "res binder"); }

void KeySchedule::SetSharedSecret(ByteView shared) {
  handshake_ = HkdfExtract(suite_->hash, DeriveEmpty(early_, "derived"), shared);
}

void KeySchedule::ToMaster() {
  Bytes zeros(HashSize(suite_->hash), 0);
  master_ = HkdfExtract(suite_->hash, DeriveEmpty(handshake_, "derived"), zeros);
}

Bytes KeySchedule::FinishedMac(ByteView traffic_secret, ByteView transcript_hash) const {
  Bytes key = HkdfExpandLabel(suite_->hash, traffic_secret, "finished", {}, HashSize(suite_->hash));
  return Hmac(suite_->hash, key, transcript_hash);
}

Bytes KeySchedule::NextTrafficSecret(ByteView secret) const {
  return HkdfExpandLabel(suite_->hash, secret, "traffic upd", {}, HashSize(suite_->hash));
}

Bytes KeySchedule::Export(ByteView exporter_master, std::string_view label, ByteView context, size_t length) const {
  // The label picks an intermediate secret first, then the hashed context separates outputs under
  // it.
  return HkdfExpandLabel(suite_->hash, DeriveEmpty(exporter_master, label), "exporter", Hash(context), length);
}

Bytes KeySchedule::TicketPsk(ByteView resumption_master, ByteView nonce) const {
  return HkdfExpandLabel(suite_->hash, resumption_master, "resumption", nonce, HashSize(suite_->hash));
}

}  // namespace ferrox::component::tls::engine
