// Fuzz target of the framework binary archive reader (ReadArchive).
//
// Input: one byte n, then n operation bytes, then the message. The operations
// are read from the message in turn until one fails; only a malformed message
// (or a value of an unknown type) may fail. What was read is then written
// again with WriteArchive, and reading that back with the same operations must
// succeed and give the same values.
#include <cstring>
#include <vector>

#include "durev/Archive.h"
#include "durev/Value.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/SerializationOps.h"

namespace {

using namespace SerializationFuzz;

// One value read; which fields count depends on the operation.
struct Item {
  uint64_t number = 0;
  BaseString text;
  Binary bytes;
  Value value;
  std::vector<Error::Layer> layers;
};

bool SameItem(const Item& a, const Item& b) {
  return a.number == b.number && a.text == b.text && a.bytes == b.bytes &&
         a.value.Compare(b.value) == 0 && a.layers == b.layers;
}

class Walk {
 public:
  Walk(const std::vector<uint8_t>& ops, size_t limit, std::vector<Item>& log)
      : ops_(ops), limit_(limit), log_(log) {}

  // Reads items into the log; stops at the first failure, which propagates.
  void Read(ReadArchive& in) {
    while (done_ < limit_) {
      const uint8_t op = ops_[done_] % OpCount;
      if (op == OpNestedEnd) {
        ++done_;
        return;
      }
      Item item;
      switch (op) {
        case OpU8: item.number = in.ReadU8(); break;
        case OpU32: item.number = in.ReadU32(); break;
        case OpU64: item.number = in.ReadU64(); break;
        case OpString: item.text = in.ReadString(); break;
        case OpBinary: item.bytes = in.ReadBinary(); break;
        case OpObjectRef: in.ReadObjectRef(item.number, item.text); break;
        case OpTaggedField: item.number = in.ReadTaggedField(item.value); break;
        case OpError: item.layers = in.ReadError().GetLayers(); break;
        case OpBytes: {
          const uint32_t n = ops_[done_] >> 4;
          item.bytes = Binary(in.StartReading(n), n);
          break;
        }
        case OpNestedBegin: {
          ReadArchive nested = in.ReadNested();
          ++done_;
          log_.push_back(item);
          Read(nested);
          continue;
        }
      }
      ++done_;
      log_.push_back(std::move(item));
    }
  }

  // Writes the logged items with the same operations.
  void Write(WriteArchive& out) {
    while (done_ < limit_) {
      const uint8_t op = ops_[done_++] % OpCount;
      if (op == OpNestedEnd) return;
      const Item& item = log_[at_++];
      switch (op) {
        case OpU8: out.WriteU8(uint8_t(item.number)); break;
        case OpU32: out.WriteU32(uint32_t(item.number)); break;
        case OpU64: out.WriteU64(item.number); break;
        case OpString: out.WriteString(item.text); break;
        case OpBinary: out.WriteBinary(item.bytes); break;
        case OpObjectRef: out.WriteObjectRef(item.number, item.text); break;
        case OpTaggedField: out.WriteTaggedField(uint32_t(item.number), item.value); break;
        case OpError: {
          Error e;
          e.GetLayers() = item.layers;
          out.WriteError(e);
          break;
        }
        case OpBytes: out.WriteBytes(item.bytes.GetData(), item.bytes.GetSize()); break;
        case OpNestedBegin: {
          WriteArchive nested = WriteArchive::Nested();
          Write(nested);
          out.WriteNested(nested);
          break;
        }
      }
    }
  }

  size_t Done() const { return done_; }

 private:
  const std::vector<uint8_t>& ops_;
  size_t limit_;
  size_t done_ = 0;
  size_t at_ = 0;
  std::vector<Item>& log_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCheck::Input input(data, size);
  std::vector<uint8_t> ops(input.Byte() % 33);
  for (uint8_t& op : ops) op = input.Byte();
  const Binary message = input.Rest();

  // Any message of four bytes or more has a format word, known or not.
  if (message.GetSize() >= 4) (void)ReadArchive::RetrieveFormat(message);
  std::vector<Item> read;
  Walk first(ops, ops.size(), read);
  FuzzCheck::Refusable("reading", [&] {
    ReadArchive in(message);
    first.Read(in);
  }, {ErrorCode::Malformed}, {"bad val type"});

  // What was read goes through the writer and must read back the same.
  WriteArchive out;
  Walk writer(ops, first.Done(), read);
  writer.Write(out);
  const Binary again = out.Finish();
  std::vector<Item> reread;
  Walk second(ops, first.Done(), reread);
  FuzzCheck::Refusable("reading what was written", [&] {
    ReadArchive in(again);
    second.Read(in);
  }, {});
  if (reread.size() != read.size()) FuzzCheck::Fault("a written archive reads back short");
  for (size_t i = 0; i < read.size(); ++i)
    if (!SameItem(read[i], reread[i])) FuzzCheck::Fault("item " + std::to_string(i) + " reads back changed");
  return 0;
}
