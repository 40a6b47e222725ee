// The TLS 1.3 key schedule: early, handshake and master secrets, the traffic secrets derived from
// the transcript, Finished keys, key updates and resumption secrets.
#pragma once

#include "component/tls/engine/crypto.hpp"
#include "component/tls/engine/record.hpp"

namespace ferrox::component::tls::engine {

class KeySchedule {
 public:
  // Starts with `psk` (empty: no pre-shared key) under the suite's hash.
  KeySchedule(const CipherSuite& suite, ByteView psk);

  const CipherSuite& Suite() const { return *suite_; }
  // The binder key of a resumption PSK.
  Bytes ResumptionBinderKey() const;
  // Mixes in the (EC)DHE secret: the handshake secret.
  void SetSharedSecret(ByteView shared);
  // Handshake traffic secrets over the transcript up to ServerHello.
  Bytes ClientHandshakeSecret(ByteView transcript_hash) const { return Derive(handshake_, "c hs traffic", transcript_hash); }
  Bytes ServerHandshakeSecret(ByteView transcript_hash) const { return Derive(handshake_, "s hs traffic", transcript_hash); }
  // Moves on to the master secret (after the server's Finished is in the transcript).
  void ToMaster();
  Bytes ClientAppSecret(ByteView transcript_hash) const { return Derive(master_, "c ap traffic", transcript_hash); }
  Bytes ServerAppSecret(ByteView transcript_hash) const { return Derive(master_, "s ap traffic", transcript_hash); }
  Bytes ResumptionMasterSecret(ByteView transcript_hash) const { return Derive(master_, "res master", transcript_hash); }
  Bytes ExporterMasterSecret(ByteView transcript_hash) const { return Derive(master_, "exp master", transcript_hash); }
  // Keying material for `label` and `context` from the exporter master secret.
  Bytes Export(ByteView exporter_master, std::string_view label, ByteView context, size_t length) const;

  // The verify_data of a Finished message sent under `traffic_secret`.
  Bytes FinishedMac(ByteView traffic_secret, ByteView transcript_hash) const;
  // The next traffic secret after a KeyUpdate.
  Bytes NextTrafficSecret(ByteView secret) const;
  // The PSK a ticket with `nonce` stands for.
  Bytes TicketPsk(ByteView resumption_master, ByteView nonce) const;
  Bytes Hash(ByteView data) const { return Digest(suite_->hash, data); }

 private:
  Bytes Derive(ByteView secret, std::string_view label, ByteView transcript_hash) const;
  Bytes DeriveEmpty(ByteView secret, std::string_view label) const;

  const CipherSuite* suite_;
  Bytes early_;
  Bytes handshake_;
  Bytes master_;
};

}  // namespace ferrox::component::tls::engine
