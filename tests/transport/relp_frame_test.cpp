#include "transport/relp_frame.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace transport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<RelpFrame> drain(RelpResponseReader& reader) {
  std::vector<RelpFrame> frames;
  while (auto frame = reader.next())
    frames.push_back(std::move(*frame));
  return frames;
}

RelpFrame rsp(uint64_t txnr, std::string data, int code, std::string text, std::string rest = "") {
  return RelpFrame{txnr, "rsp", std::move(data),
                   RelpResponse{code, std::move(text), std::move(rest)}};
}

TEST(RelpFrame, AppendsTheFrameOfEachCommand) {
  struct Case {
    uint64_t txnr;
    std::string command;
    std::string data;
    std::string wire;
  } cases[] = {
      {1, "open", "relp_version=0\ncommands=syslog", "1 open 30 relp_version=0\ncommands=syslog\n"},
      {2, "syslog", "<13>1 - h app - - - m", "2 syslog 21 <13>1 - h app - - - m\n"},
      // No data: no space after the length.
      {3, "close", "", "3 close 0\n"},
      {kRelpMaxTxnr, "syslog", "x", "999999999 syslog 1 x\n"},
      // Data is taken as bytes: line feeds and NULs inside are counted, not escaped.
      {4, "syslog", std::string("a\n\0b", 4), std::string("4 syslog 4 a\n\0b\n", 16)},
  };
  for (const auto& c : cases) {
    std::string out = "before|";
    appendFrame(out, c.txnr, c.command, c.data);
    EXPECT_EQ(out, "before|" + c.wire) << c.command;
  }
}

TEST(RelpResponseReader, ReadsTheFramesOfAServer) {
  struct Case {
    std::string name;
    std::string wire;
    std::vector<RelpFrame> frames;
  } cases[] = {
      {"open answer with offers",
       "1 rsp 53 200 OK\nrelp_version=0\nrelp_software=x\ncommands=syslog\n",
       {rsp(1, "200 OK\nrelp_version=0\nrelp_software=x\ncommands=syslog", 200, "OK",
            "relp_version=0\nrelp_software=x\ncommands=syslog")}},
      {"code only", "7 rsp 3 200\n", {rsp(7, "200", 200, "")}},
      {"code and lf, no text", "7 rsp 6 200\nab\n", {rsp(7, "200\nab", 200, "", "ab")}},
      {"failure with text",
       "12 rsp 21 500 message too large\n",
       {rsp(12, "500 message too large", 500, "message too large")}},
      {"serverclose without data", "0 serverclose 0\n", {RelpFrame{0, "serverclose", "", {}}}},
      {"frame after one without data",
       "0 serverclose 0\n1 rsp 3 200\n",
       {RelpFrame{0, "serverclose", "", {}}, rsp(1, "200", 200, "")}},
      {"two frames in a row",
       "2 rsp 6 200 OK\n3 rsp 6 200 OK\n",
       {rsp(2, "200 OK", 200, "OK"), rsp(3, "200 OK", 200, "OK")}},
      {"leading zeros", "0005 rsp 006 200 OK\n", {rsp(5, "200 OK", 200, "OK")}},
      {"largest txnr", "999999999 rsp 3 200\n", {rsp(kRelpMaxTxnr, "200", 200, "")}},
      {"data holding LF and NUL",
       std::string("4 other 3 a\0\n\n", 14),
       {RelpFrame{4, "other", std::string("a\0\n", 3), {}}}},
      {"incomplete frame waits", "5 rsp 6 200 O", {}},
  };
  for (const auto& c : cases) {
    RelpResponseReader reader;
    EXPECT_TRUE(reader.feed(c.wire).has_value()) << c.name;
    EXPECT_EQ(drain(reader), c.frames) << c.name;
  }
}

TEST(RelpResponseReader, EverySplitGivesTheSameFrames) {
  std::string wire;
  appendFrame(wire, 1, "rsp", "200 OK\nrelp_version=0\ncommands=syslog");
  appendFrame(wire, 2, "rsp", "200 OK");
  appendFrame(wire, 3, "rsp", "500 queue full");
  appendFrame(wire, 0, "serverclose", "");
  const std::vector<RelpFrame> expected = {rsp(1, "200 OK\nrelp_version=0\ncommands=syslog", 200,
                                               "OK", "relp_version=0\ncommands=syslog"),
                                           rsp(2, "200 OK", 200, "OK"),
                                           rsp(3, "500 queue full", 500, "queue full"),
                                           RelpFrame{0, "serverclose", "", {}}};

  for (size_t first = 0; first <= wire.size(); ++first) {
    for (size_t second = first; second <= wire.size(); ++second) {
      RelpResponseReader reader;
      ASSERT_TRUE(reader.feed(std::string_view(wire).substr(0, first)).has_value());
      ASSERT_TRUE(reader.feed(std::string_view(wire).substr(first, second - first)).has_value());
      ASSERT_TRUE(reader.feed(std::string_view(wire).substr(second)).has_value());
      ASSERT_EQ(drain(reader), expected) << "split at " << first << " and " << second;
    }
  }
  RelpResponseReader byteByByte;
  for (char c : wire)
    ASSERT_TRUE(byteByByte.feed(std::string_view(&c, 1)).has_value());
  EXPECT_EQ(drain(byteByByte), expected);
}

TEST(RelpResponseReader, RefusesMalformedAnswersAndStaysFailed) {
  struct Case {
    std::string wire;
    std::string error;
  } cases[] = {
      {"x rsp 3 200\n", "transaction number holds \"x\""},
      {"-1 rsp 3 200\n", "transaction number holds \"-\""},
      {" rsp 3 200\n", "transaction number holds \" \""},
      {"1000000000 rsp 3 200\n", "transaction number longer than 9 digits"},
      {"1  rsp 3 200\n", "command holds \" \""},
      {"1 rs_p 3 200\n", "command holds \"_\""},
      {"1 " + std::string(33, 'a') + " 0\n", "command longer than 32 letters"},
      {"1 rsp\n", "command holds \"\\n\""},
      {"1 rsp x\n", "data length holds \"x\""},
      {"1 rsp 0000000000 200\n", "data length longer than 9 digits"},
      {"1 rsp 131073 ", "data length over the bound of 131072 bytes"},
      {"1 rsp 999999999 ", "data length over the bound of 131072 bytes"},
      {"1 rsp 3\n", "frame ends before its data"},
      {"1 rsp 0 \n", "data length 0 followed by data"},
      {"1 rsp 3 200X", "frame not ended by a line feed"},
      {"1 rsp 2 200\n", "frame not ended by a line feed"},
      {"1 rsp 2 20\n", "response code is not three digits: \"20\""},
      {"1 rsp 4 2000\n", "response code is not three digits: \"2000\""},
      {"1 rsp 6 OK 200\n", "response code is not three digits: \"OK 200\""},
      {"1 rsp 0\n", "response code is not three digits: \"\""},
  };
  for (const auto& c : cases) {
    RelpResponseReader reader;
    const std::string valid = "9 rsp 3 200\n";
    const auto status = reader.feed(valid + c.wire);
    ASSERT_FALSE(status.has_value()) << c.wire;
    EXPECT_THAT(status.error().text(), HasSubstr("RELP answer: " + c.error)) << c.wire;
    EXPECT_TRUE(reader.failed());
    // The frame before the fault is still delivered; nothing after it ever is.
    EXPECT_THAT(drain(reader), ElementsAre(rsp(9, "200", 200, "")));
    const auto again = reader.feed(valid);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), status.error().text());
    EXPECT_FALSE(reader.next().has_value());
  }
}

TEST(RelpResponseReader, DataBoundIsTheReadersOwn) {
  RelpResponseReader reader(8);
  EXPECT_TRUE(reader.feed("1 rsp 8 200 1234\n").has_value());
  const auto status = reader.feed("2 rsp 9 ");
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().text(), HasSubstr("data length over the bound of 8 bytes"));
}

TEST(RelpOffers, SplitsNamesAndValues) {
  struct Case {
    std::string text;
    std::vector<RelpOffer> offers;
  } cases[] = {
      {"relp_version=0\ncommands=syslog", {{"relp_version", "0"}, {"commands", "syslog"}}},
      {"relp_software=librelp,1.2.3,http://x/?a=b\n",
       {{"relp_software", "librelp,1.2.3,http://x/?a=b"}}},
      {"commands=syslog,rsp\n\nflag\nempty=",
       {{"commands", "syslog,rsp"}, {"flag", ""}, {"empty", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto offers = parseRelpOffers(c.text);
    ASSERT_TRUE(offers.has_value()) << c.text;
    EXPECT_EQ(*offers, c.offers) << c.text;
  }
  const auto refused = parseRelpOffers("relp_version=0\n=syslog");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "RELP offers: an offer has no name: \"=syslog\"");
}

}  // namespace
}  // namespace transport
