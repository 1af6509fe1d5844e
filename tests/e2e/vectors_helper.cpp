#include "vectors_helper.h"

#include <fstream>
#include <sys/stat.h>

Bytes from_hex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

Bytes Vector::bytes(const std::string &name) const {
  auto it = fields.find(name);
  return it == fields.end() ? Bytes() : from_hex(it->second);
}

std::string vectors_dir() {
  static const char *dir = "/usr/lib/python3/dist-packages/cryptography_vectors";
  struct stat st;
  return stat(dir, &st) == 0 ? dir : "";
}

static std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<Vector> read_vectors(const std::string &relative) {
  std::vector<Vector> out;
  std::ifstream in(vectors_dir() + "/" + relative);
  std::map<std::string, std::string> section;
  Vector cur;
  auto flush = [&]() {
    if (!cur.fields.empty()) {
      cur.section = section;
      out.push_back(cur);
    }
    cur = Vector();
  };
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) {
      flush();
    } else if (line[0] == '#') {
      continue;
    } else if (line[0] == '[') {
      flush();
      size_t eq = line.find('=');
      if (eq != std::string::npos)
        section[trim(line.substr(1, eq - 1))] = trim(line.substr(eq + 1, line.size() - eq - 2));
    } else if (line == "FAIL") {
      cur.fail = true;
    } else {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      cur.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
  }
  flush();
  return out;
}
