/*
 * Drives BasicAuth with whole Authorization header values and checks both the verdict and, through
 * BcryptRuns, how much hashing it took. Headers are built by Basic, which encodes "user:password"
 * with the local Base64 encoder. The fixture makes a new BasicAuth for each test, so remembered
 * successes and the run counter start from nothing and the expected counts can be exact. Tests
 * outside the fixture cover a changed hash, an empty user list and the accepted hash format.
 */
#include <gtest/gtest.h>

#include <thread>

#include "hash.h"
#include "pkg/webconfig/basic_auth.h"

namespace corvath::webconfig {
namespace {

// Encodes three bytes at a time into four characters and pads the last group with '='. For "dave:"
// the second group holds only "e:", so its third character comes from real bits and the fourth is
// padding: "ZGF2ZTo=".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Without the cast, a byte above 0x7F could be negative where char is signed, and its sign
    // bits would spill over the rest of the group.
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string Basic(std::string_view userColonPassword) { return "Basic " + Base64(userColonPassword); }

class BasicAuthTest : public ::testing::Test {
 protected:
  // The users cover the three bcrypt prefixes and one empty password. A failed ASSERT here keeps
  // the test body from running, so tests may use auth_ without checking it.
  void SetUp() override {
    auto made = BasicAuth::New({
        {"alice", testing::BcryptHash("wonderland", "$2y$")},
        {"bob", testing::BcryptHash("builder", "$2b$")},
        {"carol", testing::BcryptHash("singer", "$2a$")},
        {"dave", testing::BcryptHash("", "$2b$")},
    });
    ASSERT_TRUE(made) << made.error().Text();
    auth_ = std::move(*made);
  }
  std::unique_ptr<BasicAuth> auth_;
};

struct AuthCase {
  std::string header;
  bool accepted;
};

TEST_F(BasicAuthTest, AcceptsOnlyAConfiguredUserWithItsPassword) {
  using namespace std::string_literals;
  // The rows share one auth_ and run in order, so alice's right password is already remembered
  // when its near misses come up. The s suffix keeps the bytes after a NUL; a plain literal would
  // be cut there and turn the row into a correct login.
  const AuthCase cases[] = {
      {Basic("alice:wonderland"), true},
      {Basic("bob:builder"), true},
      {Basic("carol:singer"), true},
      {Basic("dave:"), true},  // an empty password is a password like any other
      {"basic " + Base64("alice:wonderland"), true},
      {"BASIC " + Base64("alice:wonderland"), true},
      {Basic("alice:Wonderland"), false},
      {Basic("alice:wonderland "), false},
      {Basic("alice:"), false},
      {Basic("bob:wonderland"), false},
      {Basic("mallory:wonderland"), false},
      {Basic("Alice:wonderland"), false},
      {Basic(":wonderland"), false},
      {Basic("dave:x"), false},
      // A NUL would end the password early for crypt_r.
      {Basic("alice:wonderland\0junk"s), false},
      {Basic("dave:\0"s), false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_->Check(c.header), c.accepted) << c.header;
}

TEST_F(BasicAuthTest, MalformedHeadersAreRefusedWithoutHashing) {
  // The text is 16 bytes long, so it encodes to 24 characters ending in "ZA==". Dropping or adding
  // one '=' gives 23 or 25, no multiple of four. Ending in "ZB==" instead sets a bit that belongs
  // to no byte, which a lenient decoder would ignore and so accept.
  const std::string good = Base64("alice:wonderland");
  const std::string cases[] = {
      "",
      "Basic",
      "Basic ",
      "Basic  " + good,
      "Bearer " + good,
      "Digest username=\"alice\"",
      good,
      "Basic " + good.substr(0, good.size() - 1),
      "Basic " + good + "=",
      "Basic " + good + "\r\n",
      "Basic " + Base64("alice"),                  // no colon
      "Basic YWxpY2U6d29uZGVybGFuZA",               // padding left out
      "Basic YWxpY2U6d29uZGVybGFuZB==",             // bits after the data
      "Basic ====",
      "Basic !!!!",
      "Basic " + std::string(1 << 16, 'A'),         // long, decodes, no colon
      std::string("Basic \0\0\0\0", 10),
  };
  for (const auto& header : cases) EXPECT_FALSE(auth_->Check(header)) << header;
  // The counter covers the whole loop, so a single header that got as far as bcrypt would show.
  EXPECT_EQ(auth_->BcryptRuns(), 0u);
}

TEST_F(BasicAuthTest, RemembersSuccessesOnlyAndChargesUnknownUsersAlike) {
  EXPECT_TRUE(auth_->Check(Basic("alice:wonderland")));
  EXPECT_EQ(auth_->BcryptRuns(), 1u);
  EXPECT_TRUE(auth_->Check(Basic("alice:wonderland")));
  EXPECT_EQ(auth_->BcryptRuns(), 1u) << "a remembered success runs bcrypt again";

  // A wrong password after a remembered success is checked in full, every time.
  EXPECT_FALSE(auth_->Check(Basic("alice:wonderlan")));
  // The repeat is what proves failures are not remembered: if they were, the count would stop at 2
  // instead of reaching 3.
  EXPECT_FALSE(auth_->Check(Basic("alice:wonderlan")));
  EXPECT_EQ(auth_->BcryptRuns(), 3u);

  // An unknown user, even with a remembered password, costs a bcrypt run.
  EXPECT_FALSE(auth_->Check(Basic("mallory:wonderland")));
  // A refusal without a bcrypt run would be much faster, and the timing would tell which user
  // names exist.
  EXPECT_FALSE(auth_->Check(Basic("mallory:wonderland")));
  EXPECT_EQ(auth_->BcryptRuns(), 5u);
}

TEST_F(BasicAuthTest, QuickCheckAnswersOnlyWithoutBcrypt) {
  // QuickCheck has three answers: false for a header that can't be valid, true for a remembered
  // success, and nullopt when only a full Check can tell. An empty optional doesn't equal false,
  // so this line also rules out nullopt.
  EXPECT_EQ(auth_->QuickCheck("Bearer x"), false);
  EXPECT_EQ(auth_->QuickCheck(Basic("alice:wonderland")), std::nullopt);
  EXPECT_EQ(auth_->QuickCheck(Basic("mallory:wonderland")), std::nullopt);
  ASSERT_TRUE(auth_->Check(Basic("alice:wonderland")));
  EXPECT_EQ(auth_->QuickCheck(Basic("alice:wonderland")), true);
  EXPECT_EQ(auth_->QuickCheck(Basic("alice:wonderlan")), std::nullopt);
  // The one run comes from the Check above; the five QuickCheck calls added none.
  EXPECT_EQ(auth_->BcryptRuns(), 1u);
}

TEST(BasicAuthHashChangeTest, AChangedHashIsNeverAnsweredFromMemory) {
  // The same user and password against a new hash (a password change that
  // kept the old text out): the old success must not carry over.
  auto first = BasicAuth::New({{"alice", testing::BcryptHash("old")}});
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->Check(Basic("alice:old")));
  // The first instance is still alive here, so a memory shared between instances and keyed by user
  // and password alone would let the old password through below.
  auto second = BasicAuth::New({{"alice", testing::BcryptHash("new")}});
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->Check(Basic("alice:old")));
  EXPECT_TRUE((*second)->Check(Basic("alice:new")));
}

TEST_F(BasicAuthTest, ChecksFromManyThreadsAgree) {
  constexpr int kThreads = 8, kRounds = 6;
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The
    // parity of t + i mixes right and wrong passwords for the same user within every round, so an
    // answer leaking from one thread to another would be counted.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        bool right = (t + i) % 2 == 0;
        bool got = auth_->Check(Basic(right ? "bob:builder" : "bob:builde"));
        if (got != right) ++wrongAnswers;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
}

TEST(BasicAuthDisabledTest, NoUsersMeansDisabledAndNothingPasses) {
  auto auth = BasicAuth::New({});
  ASSERT_TRUE(auth);
  EXPECT_FALSE((*auth)->Enabled());
  // Check refuses even when no users are set, so a caller that wants to let requests through in
  // that case has to ask Enabled.
  EXPECT_FALSE((*auth)->Check(Basic("alice:wonderland")));
}

TEST(BcryptHashFormatTest, AcceptsTheThreeBcryptVariantsOnly) {
  const std::string b = testing::BcryptHash("x", "$2b$");
  // Skips "$2b$", the two cost digits and the next '$', leaving 53 characters of salt and hash.
  // The rows put other prefixes before it: costs 04 to 31 are valid, so 03 and 32 fail. The row
  // with the '$' moved to the end keeps the full length of 60, so a length check alone would not
  // catch it.
  const std::string tail = b.substr(7);
  const std::pair<std::string, bool> cases[] = {
      {testing::BcryptHash("x", "$2a$"), true},
      {b, true},
      {testing::BcryptHash("x", "$2y$"), true},
      {"$2b$31$" + tail, true},
      {"$2x$04$" + tail, false},
      {"$2$04$" + tail, false},
      {"$2b$03$" + tail, false},
      {"$2b$32$" + tail, false},
      {"$2b$4$" + tail, false},
      {"$2b$04$" + tail.substr(1), false},
      {"$2b$04$" + tail + ".", false},
      {"$2b$04$" + tail.substr(1) + "+", false},
      {"$2b$04" + tail + "$", false},
      {"$6$salt$" + tail, false},
      {"", false},
  };
  for (const auto& [hash, valid] : cases) EXPECT_EQ(IsBcryptHash(hash), valid) << hash;
}

}  // namespace
}  // namespace corvath::webconfig
