/*
 * Checks that DNS contexts made without a parent get distinct version 4 UUIDs and start with an
 * empty type that SetType replaces.
 */
#include "context/dns.hpp"

#include <gtest/gtest.h>

namespace ferrox::context {
namespace {

TEST(DNSContext, FreshIdAndType) {
  DNSContextPtr a = NewDNSContext(nullptr);
  DNSContextPtr b = NewDNSContext(nullptr);
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(a->ID()[6] >> 4, 4);        // version 4
  EXPECT_EQ(a->ID()[8] & 0xc0, 0x80);   // RFC 4122 variant
  EXPECT_EQ(a->Type(), "");
  a->SetType(std::string(kDNSTypeFakeIP));
  EXPECT_EQ(a->Type(), "fakeip");
}

}  // namespace
}  // namespace ferrox::context
