// AEZ: the published reference vectors of each step (key extraction, the hash of the tweak
// vector, the PRF behind empty messages, and whole encryptions over the short-string and the
// wide-block paths, with and without tags), decryption of every encryption, and refusal of
// tampered input.
#include <gtest/gtest.h>

#include <vector>

#include "support/hex_bytes.hpp"
#include "transport/shadowsocks/shadowaead/aez.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

using test::HexBytes;
using test::HexText;

// One key and what Aez::Extract must make of it, both as hex text, two digits to a byte. The key
// may have any length, even none; the results listed are all 96 digits, which is 48 bytes.
struct ExtractCase {
  const char* key;
  // Compared as text and not as bytes, so the digits have to be written just as HexText writes
  // them, letter case included.
  const char* result;
};
// The strings stay apart all the way to Hash, which gets them as a list and not as one joined
// text. Their order, their number and any empty entries are therefore part of the case.
struct HashCase {
  const char* key;
  // Counted in bits, unlike EncryptCase::tau, which counts bytes. The third case has 86, which is
  // 10 bytes and 6 bits and could not be given as whole bytes.
  uint64_t tau_bits;
  // Adjacent literals join into one, so in the table only a comma ends an entry. Losing the comma
  // between two entries still compiles, but hands Hash one longer string in place of two. The
  // second case, for example, has two entries, of 33 and 86 bytes, spread over four literals and
  // more.
  std::vector<const char*> strings;
  const char* result;
};
// Tests Prf by itself, with delta given outright instead of being computed by Hash. The length of
// result matters as much as its digits, because it sets how many bytes the test asks for.
struct PrfCase {
  const char* key;
  // Has to be 32 hex digits, because PrfVectors copies a fixed 16 bytes from it.
  const char* delta;
  const char* result;
};
// A whole encryption. The nonce and the three entries of ad become the four strings of the tweak
// vector, in that order, and result holds the message and tag enciphered together, so it is tau
// bytes longer than message.
struct EncryptCase {
  const char* key;
  const char* nonce;
  // Each case has to give all three entries, with "" for an empty one: an entry left out would be
  // a null pointer, not an empty string.
  const char* ad[3];
  // The tag length in bytes, 16 or 0 in the table. With 0 the output is as long as the message and
  // nothing in it can show tampering, so the test leaves out its refusal checks.
  size_t tau;
  const char* message;
  const char* result;
};

// The strings of a case as bytes, and views of them for the calls.
struct StringSet {
  // Decodes everything first and takes the views in a second pass. By then bytes has its final
  // size, so no view depends on what a later push_back does to the element it looks at.
  explicit StringSet(const std::vector<const char*>& hex) {
    for (const char* h : hex) bytes.push_back(HexBytes(h));
    // An empty string gives an empty view and is not skipped, so views has one entry for each
    // input string, in the same order.
    for (const auto& b : bytes) views.emplace_back(b);
  }
  // Owns the memory that views points into, so a set must outlive the calls that use its views.
  // Use it where it is built: the views of a copy would still point into the original.
  std::vector<std::vector<std::byte>> bytes;
  std::vector<std::span<const std::byte>> views;
};

// The lengths close in on the one special size: 0 bytes, 1 byte three times, then 47, 48 and 49,
// and last 106 for a key longer than several blocks. In the 48-byte case the result repeats the
// key digit for digit; one byte less or more gives an unrelated value.
TEST(Aez, ExtractVectors) {
  // Keys of 48 bytes are used as they are; every other length is hashed.
  const ExtractCase cases[] = {
      {"",
       "b32811423377f52d7862286ee1a72ee540524380fda1724a6f25d7978c6fd324"
       "4a6caf0498812673c5e05ef583825100"},
      {"00",
       "cc01088536f784f0bb769e41c4957b6d0cde1fcc8cf1d91fc477d4dd6e3fbfcd"
       "43d1698d146f348b2c36a339682bec3f"},
      {"61",
       "7d40de16ff771d4595bf70cbda0c4ea0a066a6046fa73d34471cd4d93d827d7c"
       "94c29399c50de86983af1ec61d5dcef0"},
      {"54",
       "daf521a939bb5b3ec708986f3cd2b8b661c47c43405d6ff02149abade1c4b99b"
       "ab203c46e36523fbca30baefc3026936"},
      {"54686973206973206120737472696e67206f66206174206c6561737420656967"
       "687479206368617261637465727374",
       "715f90537b4a766d39d5619228593228ccb7c57536b7d40276c43b4c32e3f112"
       "a2eca21f0cb464d6e9ca777d3a102452"},
      {"54686973206973206120737472696e67206f66206174206c6561737420656967"
       "6874792063686172616374657273746f",
       "54686973206973206120737472696e67206f66206174206c6561737420656967"
       "6874792063686172616374657273746f"},
      {"54686973206973206120737472696e67206f66206174206c6561737420656967"
       "6874792063686172616374657273746f20",
       "f765fccbefc1fb3d4862174eb2ff212ad7be8f44f6eacd56bb514163c689b409"
       "5af0d8e5ba6b2d3b50500916051b61e7"},
      {"54686973206973206120737472696e67206f66206174206c6561737420656967"
       "6874792063686172616374657273746f20656e7375726520776520636f766572"
       "206d756c7469706c6520626c616b65326220626c6f636b732e00fff0a020416c"
       "736f2074686f73652e00",
       "390c29a67d96240f38afafe716736075ee5031167fca41e479990db1573a6aa7"
       "b5d3ef62a171db40682438e6ec7292ec"},
  };
  for (const auto& c : cases) {
    // Extract is called on the class, without an Aez object, so the derived key can be checked
    // apart from any encryption.
    const auto out = Aez::Extract(HexBytes(c.key));
    // HexText takes std::byte, hence the as_bytes view over whatever element type Extract returns.
    // EXPECT lets the loop go on, so one run reports every key that fails, and the key printed
    // tells which; for the first case that text is empty.
    EXPECT_EQ(HexText(std::as_bytes(std::span(out))), c.result) << c.key;
  }
}

// The number of strings runs from one to seven. The first case is a single string of exactly 48
// bytes, three 16-byte blocks; the third has an empty string between longer ones; the fifth has
// nothing but two empty strings. Tau is 384, 40, 86, 0, 0 and 248 bits.
TEST(Aez, HashVectors) {
  // Strings that fill whole blocks, partial and empty ones, and many of them.
  const HashCase cases[] = {
      {"6bdcc45ac419f1909b365f6e25de2c62a09dd50a3cb0c4f3d9d4f63d31c5bd51"
       "575c318b271791e6859dbdcaecceb97f", 384, {"b6065c4ea39b0f96b6ed30c6b754205e3e42c72d4a2cb1f5f1238856a9bf2fd2"
        "49a1d73b80b08b669e3d405ffb679bdc"},
       "4de73a36d04bb9327488e0c2941f3ad2"},
      {"9c68067ecedd5856001886d7c8df7e055902bee191e32b50793002136906fbea"
       "5e78847c68fa792490377c7fe0426285", 40, {"6c8e4435bcd8ad43a2f286274f603687deb382c8fd9dbe144524fb7fd293ee6d"
        "57", "1d5ddbd6b6747e8263498cceb488f518ab199051aca6874f4511708a8664a9b1"
        "43542fd184f8669b92db15733e7bcff57f2cc35730607fd73b795880d03579d0"
        "20a25c4500ae13d439bd77b59593e557a5e5e7a5e729"},
       "7ff97e5118d6d45e789b6312629ca0f9"},
      {"1f34cef75b295b396e057e1abdad40c39404740a58da29ad8f443f4692340b17"
       "53c5f4ddbda497216a3751a757fd7e10", 86, {"6cc63ee064b363a059eb89524cf936b123be8c4aec8303668ce3707aa3c632e1"
        "bccbe5536227368364106cdabc0520a447084f8e3f68afb0a447911e375a9ead"
        "b955ea11", "", "6709304f0e58bb616c39e9f3e977b71bda4502f043525ae40cb7554502c53b53"
        "a37eccc8d9c52828", "53eceac3e04ab3deef95b93b22c1", "99b66abbf01909acc2b97dcf"},
       "d35690bdaa6a33f1a4d93df9e2dfbcd5"},
      {"99db3089b7a54638e548a0917fa00502934e9e8bbafc191ad003c9f7c6914193"
       "1da84299d5714624287a5c949c3f6898", 0, {"f458cc2e74c396874f6584b14d81b4e4106509dd7ab0fbb28bd4576198990d88"
        "eca6d1c5041113111f37ca9e60689ee0a9ba6a4a91c52c5af1c4ef325f1540e8"
        "d4b50e2fc33a6e38908d5122749d63af9f700f0fbfb61ef6ddc9e1dff89d3405"
        "5adb"},
       "4377d530208caf39cefd5b8290834ca1"},
      {"99db3089b7a54638e548a0917fa00502934e9e8bbafc191ad003c9f7c6914193"
       "1da84299d5714624287a5c949c3f6898", 0, {"", ""},
       "e9fdf2670a34856502a620aaca521ad9"},
      {"44aab26b5f50aeed2a4804e677499b374dfe4171551d5b0b2d06259905344787"
       "51e0170b64563631a73a140fc701dbe2", 248, {"3fbb9e97b5153caaa8e0efd0407e6ea6982b7e520f52989ade465125f7e24d4d"
        "bc03dac917261ecc2349ace83048f0b11d37b64f46e5b0e69fc8bc649c655026"
        "7e045ebd53d2cb743780866a60dbfa4b2e50406a4ebaf566fb4c428379e8dc56"
        "5cfcc566dbf5ba95c7d74fb37f2877ad62095e295b19d472945aa2febdc9c133"
        "158730d1d82ac49c3bd416610f0fd3eadb1b4787a7badeadc43c20ed7b4802cd"
        "2a8b3b8c63ba2c96e0188b97886dd48432da528d57be2cbac705a684167fe89e"
        "c7ca22edbc7da716fe30cf0bea164c7c97a5cf73672a606214386e6537bace5e"
        "845961521f58a642e0bef7bb8678bb04a52a6631a652237966", "6948e98fb20439970f7cc5ad8206128335f53152397b6a76137450efccdbae51"
        "9c46cb3c516aff31764fdd722c2570e637f34e2ca61f4d983dfe7569d24dfb06"
        "d9ea0abbd05577caa3f83646949cda6effca70fdad62a26bf43ec8d7333f8ecc"
        "110adb637c88646b37dd4167d3d3334f2115f613f3234d1d16b351cac90b17ec"
        "b4fabad81d1ad8a85d8f0aec20869cef9859cf6b0e39bb63a734952d78a74aeb"
        "5a6b409e9d42e8386f5441907ebefa3d12028354ec7f565c5cb91bd99cf9f64d"
        "642e2acae9208bb131c7b95c0ced80b9eee6bdeb6ae433ac4082d640d7bb1652"
        "62650909a3e9702966001ed59d71d86fbdbb203819b1b2eadbc1fd2a36ecb6b6"
        "0c0da95817ca3bc987c456e446832bbe6db0a240a16466ebb9be83445e8ff7ac"
        "56925981a99ca15a7a4febcfb9eac1e2c7d374c73032d2586d4cda2e05368b98"
        "1261d2deab2363d4e0501ad9a8c911ed70baad9b20f61ae5e76d8d13ae4e7487"
        "733bb1dae2c0a949b0c420d4c879779f5deb4b5b022a65e93e96f5f45363f1f2"
        "6c7bce77ef541e0bddc0db54ea37216e817cfce1127ade3fb946595b80d482a0"
        "785d34d1f393ffb050734bdf541f539a0e712cf7ea6ca0bb1772921087ea3cd0"
        "c69a614f91929d88cec95edcccc2fed58ba5332191217edb4328a54e3e451d66"
        "b65a07a4c6bb09eb7ce2a5b2b07eb809ad", "940568090ee19a04acc4dd2310dc2ba8a2edae71e49f533ae6fe88115e6e5b5d"
        "639200227d797fecf7d7dace6f1427b4049c6a3df124efc56d1e98eb1ec88e1c"
        "4bf186479a22f4509c95024b5a770613c04cf4b39f341e04697c5e299bfc59b9"
        "878c832601ad1319c43a6366b526bcc3c39ffe215a3f9df0d2d178ba496c324a"
        "b8f42f20e6666892647a8c2e2ffed1cb0f48a7aef81ee78b8530562fc035bced"
        "174d3c09162f122cf8e6bee5a9f77e3cbfad59a35c4b72ddc91fa7c3c256eb8e"
        "5f73f92e0f885ae96e22a674170aba9205769794ab56bbbb13b9e451e7bdbd4a"
        "ccef72931a8677e538d7022cf985406e0f8e8f0bdb21797b1a09d818543e1c3a"
        "859fad9cba83440f2fe4084877f301312f1cd95d0d0ec367c00bd45e4ebd0380"
        "d4889307bf2100c372dcfec1c78fb5f64c80f06b1c54500be0519802717ee112"
        "b2b53ac269b8", "9326adca010dd6c5f4c157388db5a21573ac30b74e108165674c06de634429cd"
        "db57694951f42e4bda9b0c1d1c9f34a070438c5643ee3b28db953b4cf0631334"
        "12b8244350135f384edbde0646", "f9494f5b26c8b8eeceb9977059c2a92c32510f20cbbb9c9032527e18e37a5fed"
        "6a14698e2662d425f09dc2568df0a84b4ec601aac1b21b590f6c69dedbe18707"
        "69ce2d639ee2283ffc80bdba00ebc9d0979fd0df595ddb5000e97c644c5438ae"
        "214e51ff2cd709bac1fbb77db99cc3ed290dfecbf6d3ab952f", "32191dee434c0ab76af5eb6bfe7d15f8cc5ce444460f7c1f034421986863f1c2"
        "d2c6b66f027093c967c085c2f265f87c7ee7976f31228e452d8bf8fa315f1c59"
        "9c75390d12ab3715909738a9fc8a2d02decd249cc83c57e003df25a7f4a8bc6d"
        "7ffe78124f642bc0c622f11ec08a51d2a7067c544b0c97e920734253622571bf"
        "d668960b6e6c54b787d7bd77c9274156a108ad465c71196ebf052a8913ee56c0"
        "1f99bbea5de2c90216d498896ec946e94b8f7fc19f295356ec553929e409da97"
        "f33740c14525d251f6c8590064f5192d26b750869017e904080a7348c27c37a7"
        "7214ed5239518ef3632428a3ec", "559be8f8c6c3e7b104fa929068641b955b7ebb97453cafb927146d6cb085b31c"
        "8be345db2ca7f2fb68fca1a65f7fb2add34e2192049c9b23fe61a6edebdcb97b"
        "8aa8ca001979fb73a5de30ad43fa20ee366013717c55b8db7b95255c6dcf6562"
        "1cfc2a60966aac282457386806ea4c69b61a"},
       "f12bbccaab20540163dbecbbb52cedd6"},
  };
  for (const auto& c : cases) {
    const StringSet strings(c.strings);
    // Tau goes into the hash beside the strings, already in bits. The fourth and fifth cases share
    // a key and a tau of 0, so their strings alone account for the two different results.
    const auto delta = Aez(HexBytes(c.key)).Hash(c.tau_bits, strings.views);
    EXPECT_EQ(HexText(std::as_bytes(std::span(delta))), c.result) << c.key;
  }
}

TEST(Aez, PrfVectors) {
  // The outputs are 152, 73, 15 and 0 bytes long. None of the first three is a multiple of 16, so
  // each ends inside a block and checks that the last block is cut to size.
  const PrfCase cases[] = {
      {"bd93b3f4c550fef55d5bcd9f21447d5118233932309bc96a4a6e61ec2aa9ec5a"
       "0456b54bbb647756da6e1270b3476693", "d103052df494b132185f9b53b751bbfe", "acda9fe8f66b464255d497e3c15fa5d545e46002f9caa60c471b65bad2e50e92"
       "7437ff4cfab641ee688de61345adcfddb860ce1041a3b18e802a114ef364d04f"
       "bdd7199836fd2ed702061b161a6ebb875d674f99e83f1c07fbc4d435df316ce4"
       "3867dd109892008e6cca83eaef7b47437726cd2df75f74363d7720233b071db0"
       "f5a389dcda1cb0f174316e1d2dd376ad1ca51075e34d21e5"},
      {"e348410ab8eda249a75e1e666a1a38e8f329f571a8d270f26d87912b75629b99"
       "2dd53fca6251c72bab89bccf4e922c6a", "45f3520f50635c3b5fa2e1064aae5343", "df55f9e447e07900726ad39783a002cb25cc05fc6212c85e5177d8504ea95c36"
       "9a26a5ae20cd22237105eafcfc7d20eee7379a7fda1900a1f88715a8b075d8b1"
       "14d8fe1e022ccc278d"},
      {"7acb0da04edc96e8c288a2c5dc15bf3417dd7c4c01e7117e7f9daa43a09790d1"
       "81d082a4c3cfd0ef55cbb48823fe911c", "897c32dae215c4486ef905f1c8b17464", "7fe9ef09c1eb9203f647988a22ccf2"},
      {"7080e59f64c709ee87a91548af6ef0c4df62f7cfa5dfbf3a0865d0a2914c5f3a"
       "44189a5dfc21740744b6cbf5950ee0d5", "a693be6673e046c1819edc99dd73d8ba", ""},
  };
  for (const auto& c : cases) {
    Aez::Block delta;
    const auto d = HexBytes(c.delta);
    // Copies 16 bytes whatever the size of d, so a shorter delta in the table would be read past
    // its end. The cast is needed because a std::byte does not convert to an integer by itself.
    std::copy_n(reinterpret_cast<const uint8_t*>(d.data()), 16, delta.begin());
    // Two digits make a byte: 30 digits ask for 15 bytes, and the empty result for none. The
    // string_view is there to measure the text, which is only a char pointer.
    std::vector<std::byte> out(std::string_view(c.result).size() / 2);
    // Prf is given no separate length; the size of out is the request, so out must have its full
    // size before the call.
    Aez(HexBytes(c.key)).Prf(delta, out);
    // In the last case this compares two empty texts, which leaves only one thing tested: that Prf
    // accepts an output of no bytes.
    EXPECT_EQ(HexText(out), c.result) << c.key;
  }
}

// Encryption matches the vector, decryption (apart and in place) gives the message back, and a
// flipped bit anywhere in the output, or another nonce, is refused when there is a tag.
TEST(Aez, EncryptVectorsRoundTripAndRefuseTampering) {
  // AEZ changes from its short-string to its wide-block form at 32 bytes, tag included, so the
  // lengths crowd around that point. With tau 16, messages of 15, 16 and 17 bytes seal to 31, 32
  // and 33; with tau 0, messages of 31, 32 and 33 bytes reach the same sizes without a tag. Other
  // lengths fall on and beside larger block boundaries, such as 63, 64 and 65, or 95 and 96. The
  // empty message comes only with a tag, and the last case is a long one of 300 bytes.
  const EncryptCase cases[] = {
      {"d1cfaeffd876c8fe5e25e9b5842166351c44a3a4063184a6f54eed786b0ec750"
       "6895245649935262995194c8bf1e7f7a",
       "fa3acb418b2d7a8586399833f6c64d3c", {"079c9c4a69701786c581", "", "e4784ad20755c830f4f60adcc4d1c3"},
       16, "",
       "0051fe181228afce9dd00ce0ea189c60"},
      {"e1709f3415f7b9a7ef948e2866dfc7435c005fea24157805636dee028d6a5968"
       "33337f407ed48fb860107027b0b56c9a",
       "cb1e7ae0f611866a1a89c46e17af03fd", {"3357541d44859c682c7f", "", "b5d502f5391cf71880f8e0d8478f3f"},
       16, "9d",
       "4ac5ad9b3a14f98d9708c8059e9acad020"},
      {"e878acbec10ea6203be2d5c96dc0ff9bd40fbb236c16ec8b4aac8f61e5d02297"
       "8b6fb826e5e9e3c4ae26b2fe426d09f1",
       "8ae0c929974e373d72ef34a6500c0e1f", {"36dc4d37444a0b3cdc52", "", "93e92d2d71936670c5a7f5ec4428dd"},
       16, "2caf",
       "9de2b7e082cb7dddd66f30670ca8f081b226"},
      {"19fedb272d27808c692beb275b6cb88e37e0065458c3ad2d9ee14f82691d9db1"
       "236431bf424c0b6be674662af76834ab",
       "658ffeed2af47a49ac7791ee6fe28acd", {"43342e67322facc48f85", "", "2b757e7b406d093ef96682502388ad"},
       16, "64378b",
       "983ae69e1b88e02e8898a78d983e4a4daaebb8"},
      {"a86f7a9393edd40988b392d334b1915d15be6fd38f5f9598966b69babe41b569"
       "b310f1d850598e0bff807b824ec43ff1",
       "e70e9b5c572ea88953ebc7fa60404e75", {"c771ea5392cd23f3da34", "", "9507ea8cb20a315335996442407b5d"},
       16, "c45944ae002f134c86e7c797557d4e",
       "ad135e0e709c58f821ed021c841777ba1f359ebb56b269b14b09d9635a6fca"},
      {"452a1a56f492312a49a139726ca370edbcaea8f7983c21855e26268a2bbb56a2"
       "787841ebb10253fa103a33c3c97d274b",
       "7b4fff0850c3a97829297c02d3d13746", {"ffd6bb8713d7887503ae", "", "928174b812cc396d8383db4241031f"},
       16, "f9b8006a35a46ca0ce1c56bf2472336b",
       "6c18d90a64a1a4aeebbe6b07a53a4cd1728210da95e9a689d79afcff6174631c"},
      {"14edf0632e30575cc5191a33da681ce5aed520ab66005a8a7d267ba8015b0baa"
       "2f7fafc39ee3175c9d8eb4b4a47a2c4f",
       "c33ae3e3f896f40d7260dcec1f0c851e", {"3a91f5083544bcb9b233", "", "9cb955f3dd632881e96eb37707cb2c"},
       16, "3224d0b179376546d9c6218fcd30f7d8b0",
       "010f014eeb10b3c4ca5a8b5dfe7b864d2cdd97d11f3caa2a3fdcff679f5a2a49"
       "6c"},
      {"8d35ccbdaeddb89cadac6a9bd273f2c37f7e1ceefdaa0678259ccf1ca74a2996"
       "f37f4c7b8277bb3fff0e2495f7cf4e48",
       "d68166cea8134f0c782a15b6424a9b29", {"69ddadadc5d166cdcfb4", "", "75e7e4943d61b99240a64711695920"},
       16, "22c136e6be682a1d165560eca7f533cf9ce0dbec645528edaaea45c9e92688",
       "6552423cf92b42e1ad5f3cfdbd2e61bc9c646c04e1ba183250688fa509da25b0"
       "55aa288a63c85cbaca3ba2e8aa4a8b"},
      {"693eee89671658517b41c3336d7d4154de78935bc62573b49f4cdb81b75cb40b"
       "fac211d8101bf0d6a152714831b9f69d",
       "6e3890ea39443368f1dbedfb8c043c29", {"7510a372f39810dcc2a5", "", "cfca78570fee1b5876d012c5cab266"},
       16, "0145a1b77ad08b78f011a52feccae603b0d398b472d18d65e80c6acff9615da1",
       "2cacaff2f16b8cecb7dbd9e417bb91e0227d93d4df4436ed24e4c87d25ef4fca"
       "03471d322b27e096ce9234bc334df9bf"},
      {"5deb3456cc7e01cde6ff9517e9dae3099ccad0af00f695cf6731a273235c3853"
       "f5c4913d2aafa1293bc2deb122501254",
       "67f3057f94b181e6890007218653bb94", {"a0d97e2ecb45bf591d65", "", "35a65d0aee31009347251ed1443f90"},
       16, "34e05bc68d20f7031608a8f734bc7db3e7a36b890dd18262b104e10165b128c3"
       "04",
       "99fe7bf87b82037abb3870055bcdc242f08022cab4f538d0a37dab3dd57693d3"
       "26632cbccc2a0d2050dcba51cbc9e02621"},
      {"a38f96054834b72859cd896895ed828178951899fc1488ca77ba77e5e8803080"
       "e0af8483314b2ec49a3d3a05f3973a4f",
       "bafd1ebbf59c342252a0f8b942ab6770", {"0922fb4594dbe4a92133", "", "0f008feaaafbaa3f7933702a77536b"},
       16, "441eb2b28645e02cbd1e324e96e377211e4c1558d9610518c7519eccff51619a"
       "e518bc85d889001cac2c6531d3dc8def",
       "a3e2ca691b88b52797f39abd8312c259bc374d3fe304644a93701ce7f116f38e"
       "83c8e735faba69e2444f4a85fb72b62bed2fa9d4baa352d959354e506f9b2f02"},
      {"6de1c72121930617f696b787096b2619af33fab30ef3b8f806bc631c0a2ec84b"
       "28187af53be2433eaefdf506a03a7f5b",
       "fda384a670061bce9bbb4ff7019c0c8e", {"2baa495dbd39f48561b0", "", "c018f9b4ce864f3635de78d76b2400"},
       16, "f637ce69b87be61aeb89e456e5933d7c38296cc26af832fbe0c37de2ef125183"
       "3541582f70cf3e97e356051eb176656c549f786d1c11d574522494eb57ca23",
       "2a569d85c053211184f660386903b8b2caeb8b250261a6820fdef695521bf970"
       "0366bde71ad182b0e00eb2a19cdf15d544169566ea0e82b0158f3d94d0c01377"
       "326f4cf47ff0ac98ee17614f51442b"},
      {"0cb3d670bae187d489cfcfe560ac164d46dba78664f55a6ba9ff3af47c35a601"
       "5b95d3618c25785bab647c793deaa08c",
       "934ccb9ed6a069f3d4ad5284110bd903", {"81da3c4799d420751216", "", "c9c2a45ab67a0e40580161479907d3"},
       16, "e823e67d395d2e101a8b56a9dd402c1ae2bb3ac103af78bfab07602846c34091"
       "9f46441e6f3fc266dffbba434a6a11d9bf1aa12bd1911c849b93d0c740feba3c",
       "d51403a2f7c1e76aabc17120b27a3e121ec6bde3c563834bd9afc4afe37406b7"
       "693d8b04b57f5bc6c7b79b01002138db87779d4a250b6588a0f5f555edd63f76"
       "ce80179a4e52cc9e2e132128344bfa33"},
      {"e81f9cb64d9ff0416b6ff5c2f342e1350f601a435ef87243a7ff6d7a2e670530"
       "84633c9d43aebaf5c0facfcbdb2abfa5",
       "4257ce3b95c3f2d4c63a237603968424", {"39b75e1409a922b2aeac", "", "87a806e212ab1721605d9644e36cab"},
       16, "cf5666759066e0277c60126a26e3bb54518c07a9b6b9c8658458d49a94290bdf"
       "91f560d38189b436cc79401ba6cae08a9f89bdf48248e5fcdc2cfb3660ba1762"
       "41",
       "350b6592e20732fc39061478640b3aa73e712c87cdf8f575f7fbcdd51ae4e95d"
       "c79cbe284164c731697ad674a9918be9464a17664e97f004e030580a4ddf7b2b"
       "b63cc999ede11ca062c076b7bf655ad8cb"},
      {"f3aeb885a601783b67899ee9f808caaf3e77a0c142d73f500437dea88ad8627a"
       "3a4dcbb4b84c27c14a87d3596f74661f",
       "4445cb3c803f4db867787800a04f2431", {"5c6bf17012b5669bb3ff", "", "062553dfa07df2a9cea369d1dbcf60"},
       16, "ad224989d86d1e65785bd7e1c5317801acc7b5aced23f2d198aed3a1c388eb88"
       "2f3367c05e669dc32b2f0455b66edcca7f070a1c4c62fbd00e288f8d089653b5"
       "86d757d5a4b244b85568a9786cbb3f832c50c6fbe6851f8654bf9458b6bdf4",
       "4deb3539104af03cd4237b435a92844efa1fac1c07df342b1f92d2dc2f64c395"
       "02e6cecb3fda4fcf349cde04eed938c9c41d939a40be519bcf06f2adade7023d"
       "e5627f66079d45b7c8f775f82a066e34313ef0d1ce1a49179ae7d7381f15c280"
       "cf2e509edf98fcad6aec50aab807e0"},
      {"592e166584d85bbf6a2a9627a924c1b54341fe7a09d1c50d60900689bddbcb06"
       "a84720463a447711ae2cc2902fbc4686",
       "c12ab700576db5399accdf0081c82a08", {"30272c3031da4ee916e7", "", "c3c830813707814cee24678f8207cb"},
       16, "7133170f190b27c02cf2a04a05ac4cb9a75130d5d7e5babb775be2287c9e3e83"
       "dc31aee1b604abfd50e7c68bff1dc9b8b3be4185c235fac3b95882e327913f6d"
       "28e8805e0dc0f7bd596bd9527da9af0aa35989237355c8ec072696a61259b956",
       "7dab1220654043afb9396d09f95819a0cb459a502e5f5982a9c3fcadb97564d1"
       "655b6a8e0cec9b70ca5ec55794cfa18c01fa2c63c7ba8df302dfc25330300480"
       "ea03929d98a0ef9a5bf285aa0c9bf21775ab83869c8129ab63f0be03349d490a"
       "72aab4859e62af4bdb0f4e51305cc705"},
      {"533ab36f3f1c6efb98642f0b5a6818a0f7578263b7da617e57b5f7e67752b13e"
       "bdeeaf180b84da5613e7ef9da701d8cf",
       "aab983383f4969c4ae689ad0fabd1a6f", {"7a06fab5add28b183cfe", "", "ef3762af878df5e2089eb86a2af463"},
       16, "6064b59c188487393e11549b62c208d8dc1c8262dc8762e47cd6985d987f72df"
       "e19bdc597da5654730ed055a7384b1691ae4033dd01478b20b8d5eab9f90b068"
       "5717390786a16d045c1de76b2cedb20e1d54864ccb97069b1bb4335c69443f99"
       "0b6fd0a5f10938cc5d11093166db358aae3da06e79ee55a0866c33d5bb0ea4",
       "f5a72667189ec273f46763324a451643ae2b5504be755cf164dfb72632b2b2ac"
       "f09aad0100b114580189936f2efe632ea2fe186d1160a68d72a07a98855bf321"
       "bae10afcc641a4a946994c33b9b6c72549ce83a7a1c804f25f1c05b9a442ef36"
       "404bd8f23f5c15d40b2404e7050171e323236272e117271292a713ce9c8ccb9e"
       "fe841fd565a6b9c869df3a6fb5e550"},
      {"0bb2633cc3620e30470c513684fdb6c201769562a6bbe740f0587c088c3ed947"
       "e087d62ad469abf8afea2d5f2204af42",
       "5eee61ba7557798143e47051466fb190", {"af1b494760d33c00b5ec", "", "458d8b5a3d77409461a0e3acc296ea"},
       16, "285ac0c00157f9c715b7ddb8e6e0c29db68f070d09b3df6c28962eb8974f3768"
       "88f94496999deadcc787c16e6863161f6b2080c5ee4b8e233a451842e25dfbca"
       "b9bec453fcfe46c35477437c2eb6804845a0b7b7e907f1c229cda1197dd3ae8d"
       "7a37eab823b476d9f6395a028580dce72c24a1d98b0c4bf94079aa5d748ed7ae"
       "ea15",
       "35bf8583c48d0814c2c844fac726a901d5537745c164fe0d76fc149f752c6782"
       "8a2e30c7d073d4ab9a74d60b69319c346ab37782e2d78e0e212261c6e35a18be"
       "5075cf4ca687a709fc042079f9f77aa37f3da0d12dc7dafd24623cacda008e64"
       "67f11b938f4193db8d6baa95c4ab3bfb8190cb2c94936a5a2733a42ab825e3fe"
       "2bf77ff1f8d5d0185c00933b702faf9fa3ac"},
      {"5b70b1ec8d08ac6d5c86a4d16b7b66aa58d960ce7eea71dc6007c0f00a47f0f3"
       "6cce8584a7d0dca58f47ed71d0c5b52d",
       "e45cdf1c307911c418611eb8f9c8d56c", {"646c5287696a7fb3c8d4", "", "9749ee5054ee25dba81a834cc1aaeb"},
       0, "6f",
       "6b"},
      {"f2569bc917e45caf86ef7465da9c0460b1d23964f7eaf8c7445cabb182692ff3"
       "e0d5a6fd4b8e4e2b4acc3e1583e4d3a7",
       "60e28c4ebd85792f1ff349d66e2223c5", {"187abf2f091dafdb0600", "", "ed157ffcfb6de57b853d24a1d92299"},
       0, "e7f7",
       "4652"},
      {"b713e20d603fcc6870d8ecfedc0db753f0f72639e2598e8267f58a55903741a9"
       "f0a9c19258eee34a60984c26064aa156",
       "1a7ed083b5353e9d9e2f262624ea9e68", {"9f0b8e15bc9531e7c64a", "", "2190c7c2455c8265dbb70365772233"},
       0, "9f967d",
       "e267a1"},
      {"70180c2aa33fc9dc06eac24611b66a1c45a7baecf90ce788f2fefb8e8925cae4"
       "9e527e29cf42f65a8c8286955a91cf2e",
       "8bebb74987aed5e09c8a096c4d5ca54f", {"ecd8dc573daca1e4a9b2", "", "d52d8507cd876974e1481524b395a7"},
       0, "1ba3edc47269c7a2097a3542e5b152",
       "f51449f58fc98a92b7b7bcdce4526a"},
      {"a4d65a4fa2381e7b8656826938a38230d777cab951de61f8e2d1f15d1696a65a"
       "23e6f71b85d58e7e4208d71da3b25027",
       "35f843b33b2ae8b50ded94338f6d3211", {"c421057f9a69d5233189", "", "142c118317d5336a78001a84a5d9cf"},
       0, "d999e4941776e3d6b525f13bc98dce5d",
       "0e71fda78f91e05f85d366b372e0b3e7"},
      {"79c8b7dd339d0586ea1dbf25e279484a053fedf255c50bd006d7ba2837dc5313"
       "656273dc2e0381106ca69d338b7c2585",
       "425a797b4499daf9f91e58679dab2a01", {"ee03a404fd56313e8624", "", "14e9d4842a64cfd5f1682fb937fc0b"},
       0, "24592cb96ec23bd9783f0cdff0dc949e1f",
       "3581167ca41b66b2f8a8d476d8743ce3ec"},
      {"ecfb6d02e8de9fe22ca0659f8598f8dabc05af8694ac5f15800ea96d4301c70f"
       "823d7c64f3058acf160b1f8fb6a2b6ee",
       "041782d6bdb3e228e777eb7736a66d31", {"d8ea2ce5886747c1c0c5", "", "396ffd2b39f35a28656da14386bea6"},
       0, "4653d2a6ee49d2e41d0e8c0ac1d502420f0b894e70bd7dcde60e486619037c",
       "50ea5fdfe910af460858e35b44525b5bfd68bf92b174180ef836a49321c8e1"},
      {"1f3f1e11064e732888f44561537a7a07e076d05455d177022096638b17b878ac"
       "9797788375eacf7683614b115935ab36",
       "3b33cbbb3f257e18778cff851fcd56b7", {"911f3ba852965d92a141", "", "1a06d29e12b3b626d5445d9c4d0d3c"},
       0, "97448a9a5812cefae74cb6245ad04a84b17bdfbac953887ff2ab194fbc4825ba",
       "65882e5208907d89cc53ea5e70be2f1dce4bd1715092557b3fe023fce3bc4dac"},
      {"67e7997c87b97a2c77a6f4af4ce7fc515ca419373b789629288ae07fbf5fec2e"
       "58db8bdae602fa9e5f454af1a61d7520",
       "b5b62e96b22d33d91b9d02afe01995e7", {"88a71f7e04283fe6473c", "", "fa613a05f559441d2854b3d0687f26"},
       0, "5bd37165710c47c9f656f6e436a8a74d9654bf34ec1afa9340a000c2cf0c95d4"
       "e6",
       "d62676efb93b829a6ae22ccede47d73347beae90a4e54460357ed9ce83b81195"
       "08"},
      {"34f804521e32982459ed2811c26d0aa79dd8a454b7c4f19d6adddb13d63f1ca0"
       "3a1e420364a872c8bbdfaabf43e458f3",
       "dc670f6aec7ffa516f66a2d7fcb09a7b", {"7c93d6b22805f8afa0c1", "", "5df5cf2dae4a029b7b540db9be7291"},
       0, "c319f10961a3bdb1622f1b2d8c243a1d11ce8ff5e7bed553050c1f6e3a15855e"
       "93bdb430bd3380749c812bfae7225c39",
       "cffb6d6f01e4def4caadc1dc0c9bea3b433ccc7a4897af1c3195e50870f6f01e"
       "980a741038d2ad76139da728b9c135cb"},
      {"ad62070541dbbff27347205c164dd0ddd82dc49a0b95868596b6ecd40b3405e4"
       "45d323d12ca850c88616e0e1f6fe0eb2",
       "edefe9b0c86872f7e96a81690f7ccd25", {"4a0ae899d0f24d4eb6a9", "", "538a391977809f36bfaec797e655fe"},
       0, "4c3589f2e4e6ac35f33dd7619673a61425431c04a4470c89f8e3b8fe8a650a73"
       "41309e9fed232555021eaac23f7f8ba2eee0f6de2ce0b455dcce85db32a2e51e",
       "c46a555668a4cf4e46a135ac35a6fb6b6021bdd0dc328a917109641750545b4d"
       "22c4afd0dd082f375b50dc5a89ecde7ddbabc32bc47d9d35f15c1315165bcadf"},
      {"6d8015313d71d165473d0dd71efb4b300793b9e26e6ecb8721186e4992761f5c"
       "2a12dfe9f4303660ff768cea2f8dd2c1",
       "e6b8ca7db067e83058b3a18c94a407eb", {"a972b9e1b7ab36236cba", "", "7db4b3704ede2677370710d80d1bdf"},
       16, "bd37fff8715e37e5e7e86840352dcdf6ea4240b1efb252efa3e61061d7a705fb"
       "f7731ebdd34ddca6684461ef3ed50969f11b59be911339d37d0be5bf0f6a067a"
       "07bb5ffc11eee3b44d144ca4123bd456a0ed29c7fd39a3d0ec86da58346e3ce0"
       "44bb38581525e885ee73beffc28750026c6462af5f710776304607908b144a0e"
       "22e896ccb76bc3d7bb7bc64c1542d68975060b29ba079d41a3fd9472e2f4b6af"
       "8973228385e59005fa08bdaf8b50e265f76db61a447ac530fdeed02324fa24bc"
       "267c43c6b8a44750ede94e281fa9aaf916ea5bcf85ba71656c94b60e5f6e92c5"
       "e9ed7e7f29703dcc46bf693438d19eb892f66d3474fa17ae4d8f1d39c6de0b35"
       "dedadebf9d8e816841be5f6de48794638a63f47552b7aa51c6484a694a52a2f8"
       "7965512f8641f8ba93e47e83",
       "d5e532140aa2cc6d2fc241b97bce4f19571d97c4eb52234a473a51c9ba3c7b1c"
       "1bd5a14d320bc7a6d8cfd7d649c23bc76d5709a57fa93c99dd4e6fb058d7674a"
       "a78be066c116da07b8d87be2cbc7ab3eb16c987e8dad28e5bef2eaf226c7f310"
       "97754d626a6ae81167d5b239042c0498053dc08a1b486a3ff8afcfc46617d4af"
       "17d5757c25fb07a0db8803ef957cc70a17b2e1edd7639faf678c3f245111d17d"
       "379e6cc136173239ee4d2e521544c3298925b0228475678d0c579bf1794ca01e"
       "d7121e75d545e8b9230acdc19dbdd932c541952b005461228efd66539b1c74b1"
       "6c9096b7e290d19a6e90991761ad46fb15cf9423f6254e6bdca8349dd11af246"
       "08d7becdfcf4c1d845270a6350f16edcb0ada7e4a9ec444c075ec3cdc821086d"
       "e23eb07ee2d15113a51f9a4ebb76585369a6016f3ee75d2b2ad66902"},
  };
  for (const auto& c : cases) {
    const auto message = HexBytes(c.message);
    // Several checks below print nothing that tells the cases apart. The trace adds tau and the
    // message length to any failure until this pass of the loop ends.
    SCOPED_TRACE(testing::Message() << "tau " << c.tau << ", message " << message.size());
    // One const object serves every call for this key, in both directions, so the test also shows
    // that encrypting and failed decryptions leave it fit for use.
    const Aez aez(HexBytes(c.key));
    // The nonce goes first, then the associated data in table order. Decrypt has to be given the
    // same four strings in the same order, because a string that moves or changes gives a
    // different tweak.
    const StringSet strings({c.nonce, c.ad[0], c.ad[1], c.ad[2]});
    // Given its full size here, since Encrypt writes into the caller's memory. A message of 17
    // bytes with tau 16 needs 33.
    std::vector<std::byte> sealed(message.size() + c.tau);
    aez.Encrypt(strings.views, c.tau, message, sealed);
    // Compares the output as a whole. AEZ enciphers the tag bytes along with the message, so there
    // is no separate tag at the end to compare by itself.
    EXPECT_EQ(HexText(sealed), c.result);

    // Tau bytes shorter than sealed, so it has room for the message and nothing more; for the
    // empty message it has no bytes at all.
    std::vector<std::byte> opened(message.size());
    // ASSERT and not EXPECT: after a refusal, the contents of opened would mean nothing. It leaves
    // the whole test, so the cases after this one do not run.
    ASSERT_TRUE(aez.Decrypt(strings.views, c.tau, sealed, opened));
    EXPECT_EQ(opened, message);
    // Works on a copy because decrypting in place overwrites the input, and the tampering checks
    // below still need sealed as it was.
    auto in_place = sealed;
    // Input and output are the same memory here, so Decrypt must not need input bytes that it has
    // already overwritten. The output is also tau bytes longer than in the call above, as the
    // whole buffer is passed.
    ASSERT_TRUE(aez.Decrypt(strings.views, c.tau, in_place, in_place));
    // Only the front of the buffer is the message. With 33 bytes sealed from 17, the first 17 are
    // compared, and the test makes no claim about the other 16.
    EXPECT_EQ(std::vector<std::byte>(in_place.begin(), in_place.begin() + message.size()), message);

    // Without a tag, altered input simply decrypts to some other message, so there is no refusal
    // to expect. The checks below also rely on a tau above 0: c.tau - 1 would wrap round to a huge
    // size_t, and first() would be asked for more bytes than sealed has.
    if (c.tau == 0) continue;
    // The first, middle and last byte: 0, 8 and 15 for the 16 bytes of the empty message, 0, 158
    // and 315 for the 316 of the longest. Sealed has at least tau bytes here, so size() - 1 cannot
    // wrap.
    for (size_t at : {size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
      // A fresh copy each time, so that exactly one byte differs from sealed and an earlier flip
      // cannot be the cause of the refusal.
      auto bad = sealed;
      // XOR with 1 changes the byte whatever its value, which storing a fixed value would not
      // ensure.
      bad[at] ^= std::byte{0x01};
      // From here on opened is only scratch space. It was compared with the message earlier, and
      // what a refused call leaves in it is not looked at.
      EXPECT_FALSE(aez.Decrypt(strings.views, c.tau, bad, opened)) << "flipped byte " << at;
    }
    // Puts the first associated string in the nonce's place and keeps the rest. There are still
    // four strings, so the refusal has to come from the changed contents and not from a different
    // count.
    const StringSet other({c.ad[0], c.ad[0], c.ad[1], c.ad[2]});
    EXPECT_FALSE(aez.Decrypt(other.views, c.tau, sealed, opened));
    // One byte less than a tag: 15 bytes when tau is 16. No message length fits such input, as 15
    // - 16 would wrap in size_t, so Decrypt has to refuse it on its length, before it works out
    // how much to write.
    EXPECT_FALSE(aez.Decrypt(strings.views, c.tau, std::span(sealed).first(c.tau - 1), opened));
  }
}

}  // namespace
}  // namespace ferrox::transport::shadowsocks::shadowaead
