// The reader of a RELP server's answers on any bytes (first byte: where the
// stream is cut in two): one piece or two give the same frames and the same
// failure; every frame keeps within the protocol's bounds; a frame written
// back reads as the same frame.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport/relp_frame.h"

namespace {

// A small bound, so that inputs of a few bytes reach it.
constexpr size_t kMaxData = 64;

struct Outcome {
  std::vector<transport::RelpFrame> frames;
  std::string error;
};

Outcome read(std::string_view first, std::string_view second) {
  transport::RelpResponseReader reader(kMaxData);
  Outcome outcome;
  auto status = reader.feed(first);
  if (status)
    status = reader.feed(second);
  if (!status)
    outcome.error = status.error().text();
  FUZZ_CHECK(reader.failed() == !status.has_value());
  while (auto frame = reader.next())
    outcome.frames.push_back(std::move(*frame));
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const std::string_view wire = fuzz::text(data + 1, size - 1);
  const size_t cut = data[0] % (wire.size() + 1);
  const Outcome whole = read(wire, {});
  const Outcome split = read(wire.substr(0, cut), wire.substr(cut));
  FUZZ_CHECK(whole.frames == split.frames);
  FUZZ_CHECK(whole.error == split.error);

  for (const auto& frame : whole.frames) {
    FUZZ_CHECK(frame.txnr <= transport::kRelpMaxTxnr);
    FUZZ_CHECK(!frame.command.empty() && frame.command.size() <= transport::kRelpMaxCommandLength);
    FUZZ_CHECK(frame.data.size() <= kMaxData);
    FUZZ_CHECK(frame.response.has_value() == (frame.command == "rsp"));
    if (frame.response) {
      FUZZ_CHECK(frame.response->code >= 0 && frame.response->code <= 999);
      FUZZ_CHECK(frame.response->text.find('\n') == std::string::npos);
      FUZZ_CHECK(frame.response->text.size() + frame.response->rest.size() + 3 <=
                 frame.data.size());
    }
    std::string again;
    transport::appendFrame(again, frame.txnr, frame.command, frame.data);
    const Outcome back = read(again, {});
    FUZZ_CHECK(back.error.empty());
    FUZZ_CHECK(back.frames.size() == 1 && back.frames[0] == frame);
  }
  return 0;
}
