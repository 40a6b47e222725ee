/*
 * Builds the adapter; key_ reads the member packet_, as the parameter is already moved from.
 */
#include "constant/tunnel.hpp"

namespace ferrox::constant {

PacketAdapter::PacketAdapter(UDPPacketPtr packet, MetadataPtr metadata)
    : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}

}  // namespace ferrox::constant
