// ExecutableImages.h — the bytes of small executables for tests and fuzz
// seeds: HXO images (32- or 64-bit, either byte order) with UUID, build and
// minimum-version load commands; universal files of such images; ELF images
// with a build-ID note. Only the fields the readers use are meaningful; the
// layouts are the published ones.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qbtest::images {

inline void put32(std::string& out, uint32_t value, bool big = false) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(big ? value >> (24 - 8 * i) : value >> (8 * i));
}
inline void put16(std::string& out, uint16_t value, bool big = false) {
  out += static_cast<char>(big ? value >> 8 : value);
  out += static_cast<char>(big ? value : value >> 8);
}
inline void put64(std::string& out, uint64_t value, bool big = false) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(big ? value >> (56 - 8 * i) : value >> (8 * i));
}

// Packs X.Y.Z as the loader does.
constexpr uint32_t packedVersion(uint32_t x, uint32_t y, uint32_t z) { return x << 16 | y << 8 | z; }

// One load command: its number and the bytes after its 8-byte header.
struct LoadCommand {
  uint32_t command;
  std::vector<uint32_t> words;  // the payload as 32-bit words
  uint32_t sizeOverride = 0;    // a size to write instead of the true one
};

inline LoadCommand uuidCommand(const std::array<uint8_t, 16>& uuid) {
  LoadCommand c{27, {}};
  for (int i = 0; i < 16; i += 4)
    c.words.push_back(uint32_t{uuid[i]} | uint32_t{uuid[i + 1]} << 8 | uint32_t{uuid[i + 2]} << 16 |
                      uint32_t{uuid[i + 3]} << 24);
  return c;
}
inline LoadCommand buildVersion(uint32_t platform, uint32_t minimum, uint32_t sdk) {
  return {0x32, {platform, minimum, sdk, 0}};
}
// A minimum-version command of the desktop system (0x24) or another.
inline LoadCommand versionMin(uint32_t minimum, uint32_t sdk, uint32_t command = 0x24) { return {command, {minimum, sdk}}; }

struct HXOImage {
  int32_t cpuType = 0x01000007;
  int32_t cpuSubtype = 3;
  bool wide = true;     // 64-bit header
  bool swapped = false; // the other byte order
  std::vector<LoadCommand> commands;
  size_t padding = 0;   // bytes appended after the load commands
  uint32_t sizeOfCommandsOverride = 0;
};

inline std::string hxo(const HXOImage& image) {
  std::string commands;
  for (const LoadCommand& c : image.commands) {
    put32(commands, c.command, image.swapped);
    put32(commands, c.sizeOverride ? c.sizeOverride : static_cast<uint32_t>(8 + 4 * c.words.size()), image.swapped);
    for (uint32_t w : c.words) put32(commands, w, image.swapped);
  }
  std::string out;
  put32(out, image.wide ? 0xFEEDFACF : 0xFEEDFACE, image.swapped);
  put32(out, static_cast<uint32_t>(image.cpuType), image.swapped);
  put32(out, static_cast<uint32_t>(image.cpuSubtype), image.swapped);
  put32(out, 2, image.swapped);  // executable
  put32(out, static_cast<uint32_t>(image.commands.size()), image.swapped);
  put32(out, image.sizeOfCommandsOverride ? image.sizeOfCommandsOverride : static_cast<uint32_t>(commands.size()),
        image.swapped);
  put32(out, 0, image.swapped);  // flags
  if (image.wide) put32(out, 0, image.swapped);
  out += commands;
  out.append(image.padding, '\0');
  return out;
}

struct UniversalSlice {
  int32_t cpuType;
  int32_t cpuSubtype;
  std::string image;
  uint32_t offsetOverride = 0;  // an offset to write instead of the true one
  uint32_t sizeOverride = 0;
};

// A universal file, big-endian on disk as usual (little: the other form);
// images aligned to 4096 bytes.
inline std::string universal(const std::vector<UniversalSlice>& slices, bool big = true) {
  std::string out;
  put32(out, 0xCAFEBABE, big);
  put32(out, static_cast<uint32_t>(slices.size()), big);
  size_t offset = 4096;
  std::vector<size_t> offsets;
  for (const UniversalSlice& s : slices) {
    offsets.push_back(offset);
    offset += (s.image.size() + 4095) / 4096 * 4096;
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    const UniversalSlice& s = slices[i];
    put32(out, static_cast<uint32_t>(s.cpuType), big);
    put32(out, static_cast<uint32_t>(s.cpuSubtype), big);
    put32(out, s.offsetOverride ? s.offsetOverride : static_cast<uint32_t>(offsets[i]), big);
    put32(out, s.sizeOverride ? s.sizeOverride : static_cast<uint32_t>(s.image.size()), big);
    put32(out, 12, big);
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    out.resize(offsets[i], '\0');
    out += slices[i].image;
  }
  return out;
}

// A 64-bit little-endian (or 32-bit, or big-endian) ELF image of the machine
// with one PT_NOTE segment holding a build-ID note of the given bytes (none
// when empty).
inline std::string elf(uint16_t machine, const std::vector<uint8_t>& buildID, bool wide = true, bool big = false) {
  const size_t headerSize = wide ? 64 : 52, phdrSize = wide ? 56 : 32;
  std::string note;
  if (!buildID.empty()) {
    put32(note, 4, big);
    put32(note, static_cast<uint32_t>(buildID.size()), big);
    put32(note, 3, big);
    note += std::string("GNU\0", 4);
    note.append(buildID.begin(), buildID.end());
    note.resize((note.size() + 3) / 4 * 4, '\0');
  }
  const uint64_t noteOffset = headerSize + phdrSize;
  std::string out = "\x7F" "ELF";
  out += static_cast<char>(wide ? 2 : 1);
  out += static_cast<char>(big ? 2 : 1);
  out += '\x01';
  out.append(9, '\0');
  put16(out, 3, big);  // shared object
  put16(out, machine, big);
  put32(out, 1, big);
  if (wide) {
    put64(out, 0, big);           // entry
    put64(out, headerSize, big);  // program headers
    put64(out, 0, big);           // section headers
  } else {
    put32(out, 0, big);
    put32(out, static_cast<uint32_t>(headerSize), big);
    put32(out, 0, big);
  }
  put32(out, 0, big);  // flags
  put16(out, static_cast<uint16_t>(headerSize), big);
  put16(out, static_cast<uint16_t>(phdrSize), big);
  put16(out, 1, big);
  put16(out, 0, big);
  put16(out, 0, big);
  put16(out, 0, big);
  // The note segment.
  put32(out, 4, big);
  if (wide) {
    put32(out, 4, big);  // flags
    put64(out, noteOffset, big);
    put64(out, 0, big);
    put64(out, 0, big);
    put64(out, note.size(), big);
    put64(out, note.size(), big);
    put64(out, 4, big);
  } else {
    put32(out, static_cast<uint32_t>(noteOffset), big);
    put32(out, 0, big);
    put32(out, 0, big);
    put32(out, static_cast<uint32_t>(note.size()), big);
    put32(out, static_cast<uint32_t>(note.size()), big);
    put32(out, 4, big);
    put32(out, 4, big);
  }
  out += note;
  return out;
}

}  // namespace qbtest::images
