// ResourceForkBuilder.h — resource forks for tests, made from a list of
// resources or from a fork script (tests/fixtures/forks/*.fork), in the
// layout System/ResourceManager.h reads.
//
// A fork script has one resource a line; "#" starts a comment:
//   <type> <id> [name=<name>] hex:<hex digits> | text:<text to the line's end>
//   | file:<path relative to the script's folder>
// The type is four characters, the ID a signed 16-bit number. A script with
// no resources makes a fork with an empty type list.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace forktest {

struct Resource {
  std::string type;  // four characters
  int16_t id = 0;
  std::string bytes;
  std::string name;  // none when empty
};

inline void put16(std::string& out, uint32_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}
inline void put24(std::string& out, uint32_t v) {
  out.push_back(char(v >> 16));
  put16(out, v);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v);
}
inline void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// The fork's bytes: header, data, map (types in order of first appearance).
inline std::string build(const std::vector<Resource>& resources) {
  std::string data;
  std::vector<uint32_t> dataOffsets;
  for (const Resource& r : resources) {
    dataOffsets.push_back(uint32_t(data.size()));
    put32(data, uint32_t(r.bytes.size()));
    data += r.bytes;
  }
  std::vector<std::string> types;
  std::map<std::string, std::vector<size_t>> byType;
  for (size_t i = 0; i < resources.size(); ++i) {
    if (!byType.count(resources[i].type)) types.push_back(resources[i].type);
    byType[resources[i].type].push_back(i);
  }
  std::string typeList, references, names;
  put16(typeList, types.empty() ? 0xFFFF : uint32_t(types.size() - 1));
  const size_t referencesStart = 2 + 8 * types.size();
  for (const std::string& type : types) {
    typeList += type.substr(0, 4);
    put16(typeList, uint32_t(byType[type].size() - 1));
    put16(typeList, uint32_t(referencesStart + references.size()));
    for (size_t i : byType[type]) {
      const Resource& r = resources[i];
      put16(references, uint16_t(r.id));
      if (r.name.empty()) {
        put16(references, 0xFFFF);
      } else {
        put16(references, uint32_t(names.size()));
        names.push_back(char(r.name.size()));
        names += r.name;
      }
      references.push_back(0);  // attributes
      put24(references, dataOffsets[i]);
      put32(references, 0);
    }
  }
  std::string map(16, '\0');
  put32(map, 0);  // handle
  put16(map, 0);  // file reference
  put16(map, 0);  // attributes
  put16(map, 28);
  put16(map, uint32_t(28 + typeList.size() + references.size()));
  map += typeList + references + names;

  std::string fork;
  put32(fork, 16);
  put32(fork, uint32_t(16 + data.size()));
  put32(fork, uint32_t(data.size()));
  put32(fork, uint32_t(map.size()));
  return fork + data + map;
}

inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

// The resources of a fork script; a line that cannot be read is skipped.
inline std::vector<Resource> readScript(const std::string& path) {
  std::vector<Resource> resources;
  std::ifstream in(path);
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Resource r;
    int id = 0;
    if (!(words >> r.type >> id) || r.type.size() != 4) continue;
    r.id = int16_t(id);
    std::string content;
    std::getline(words >> std::ws, content);
    if (content.rfind("name=", 0) == 0) {
      const size_t space = content.find(' ');
      r.name = content.substr(5, space == std::string::npos ? std::string::npos : space - 5);
      content = space == std::string::npos ? std::string() : content.substr(space + 1);
    }
    if (content.rfind("hex:", 0) == 0) {
      r.bytes = fromHex(content.substr(4));
    } else if (content.rfind("text:", 0) == 0) {
      r.bytes = content.substr(5);
    } else if (content.rfind("file:", 0) == 0) {
      std::ifstream file(folder + content.substr(5), std::ios::binary);
      r.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
      continue;
    }
    resources.push_back(std::move(r));
  }
  return resources;
}

inline std::string script(const std::string& name) {
  return std::string(QB_TEST_FIXTURES) + "/forks/" + name + ".fork";
}

}  // namespace forktest
