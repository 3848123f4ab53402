// The state file and journal readers: JSON text, the packed gzip form with its members and runs,
// the journal lines, and a whole start over a state file and its journal. Whatever the bytes, a
// reader gives a state or refuses; what it accepts reads back the same once written again.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deskclient/engine.h"
#include "tests/deskclient/engine_seam.h"
#include "tests/fuzz/input.h"

namespace {

using namespace klq;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "state fuzz: %s\n", what);
  std::abort();
}

// An accepted state is written and read again: the same text comes out, also through the gzip
// form the engine saves.
void roundTrip(const dc::state& st) {
  const std::string text = dc::encodeState(st);
  dc::state again;
  if (!dc::decodeState(text, again)) fail("a written state does not read back");
  if (dc::encodeState(again) != text) fail("a state reads back as another");
  std::string bytes;
  for (auto& m : dc::packState(st)) bytes += m;
  dc::state unpacked;
  if (dc::unpackState(bytes, unpacked)) fail("a packed state does not unpack");
  if (dc::encodeState(unpacked) != text) fail("a packed state unpacks as another");
}

void le(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) o += char((v >> (8 * i)) & 0xFF);
}

// One member of the packed form around text, named by tag, as the engine writes them.
std::string member(const std::string& text, const std::string& tag) {
  std::string out("\x1f\x8b\x08\x04", 4);
  le(out, 0, 4);
  out += char(0);
  out += char(255);
  le(out, 12 + tag.size(), 2);
  out += "KQ";
  le(out, 8 + tag.size(), 2);
  le(out, 0, 8);
  out += tag;
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&z, uLong(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = uInt(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  out += packed;
  le(out, crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())), 4);
  le(out, text.size(), 4);
  uint64_t len = out.size();
  for (int i = 0; i < 8; i++) out[16 + size_t(i)] = char((len >> (8 * i)) & 0xFF);
  return out;
}

// Both ways of reading gzip data agree: a state read straight from the members is the state
// that its whole text gives.
void unpack(const std::string& data) {
  dc::state st;
  dc::pathHashes paths;
  if (dc::unpackState(data, st, &paths)) return;
  if (!paths.empty() && paths.size() != st.Placed.size()) fail("hashes for some placed items only");
  for (auto& [it, hash] : paths)
    if (hash != dc::foldHash(it->second.Path)) fail("a wrong path hash");
  auto text = dc::unpackState(data);
  if (!text) fail("the members read as a state but not as a text");
  roundTrip(st);
}

// A folder of the process's own, removed at its end.
struct tempFolder {
  std::string path;
  tempFolder() {
    path = (std::filesystem::temp_directory_path() / "klq-fuzz-state-XXXXXX").string();
    if (!mkdtemp(path.data())) fail("mkdtemp");
  }
  ~tempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& folder() {
  static tempFolder dir;
  return dir.path;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// A start over a state file and journals: a byte says how the state is written, the first line is
// its JSON, each further block of lines a journal of the next generation.
void start(fuzz::Input& in) {
  // Bit 0: the state is packed; bit 1: it is the backup, the state file holding a damaged copy.
  const uint8_t how = in.byte();
  const std::string file = folder() + "/state";
  dc::RemoveState(file);
  std::string json = in.line();
  if (how & 1) json = dc::packState(json);
  if (how & 2) {
    write(file + ".bak", json);
    json.resize(json.size() / 2);
  }
  write(file, json);
  int64_t gen = int64_t(in.below(3));
  while (!in.empty()) {
    std::string journal;
    for (int n = int(in.below(4) + 1); n > 0 && !in.empty(); n--) journal += in.line() + "\n";
    if (in.flag()) journal.pop_back();  // a torn last line
    write(file + "." + std::to_string(gen++) + ".log", journal);
  }
  auto e = dc::NewEngine(nullptr, nullptr, file);
  dc::EngineSeam::withState(*e, [](dc::state& st) {
    // Every placed item the journals brought has a record the state can write and read back.
    roundTrip(st);
    return 0;
  });
  dc::RemoveState(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 7) {
    case 0: {
      dc::state st;
      if (dc::decodeState(in.rest(), st)) roundTrip(st);
      break;
    }
    case 1: {
      dc::loadRecord rec;
      if (dc::decodeLoad(in.rest(), rec)) {
        const std::string text = dc::encodeLoad(rec);
        dc::loadRecord again;
        if (!dc::decodeLoad(text, again) || dc::encodeLoad(again) != text) fail("a journal line reads back as another");
      }
      break;
    }
    case 2: {
      const std::string run = in.rest();
      dc::nodeMap nodes;
      dc::placedMap placed;
      (void)dc::decodeNodes(run, nodes);
      (void)dc::decodePlaced(run, placed);
      break;
    }
    case 3:
      unpack(in.rest());
      break;
    case 4: {
      // Members made from lines: a tag kind ('n' with a feed root, 'p', else none) and a text.
      std::string data;
      while (!in.empty()) {
        std::string line = in.line();
        std::string tag;
        if (!line.empty() && (line[0] == 'n' || line[0] == 'p')) {
          auto tab = line.find('\t');
          tag = line.substr(0, tab);
          line = tab == std::string::npos ? "" : line.substr(tab + 1);
        } else if (!line.empty()) {
          line.erase(0, 1);
        }
        data += member(line, tag);
      }
      unpack(data);
      break;
    }
    case 5: {
      // A packed text with one byte changed.
      std::string data = dc::packState(in.line());
      size_t at = size_t(in.below(uint64_t(data.size())));
      data[at] = char(data[at] ^ (in.byte() | 1));
      unpack(data);
      break;
    }
    case 6:
      start(in);
      break;
  }
  return 0;
}
