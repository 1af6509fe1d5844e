// Reads the standard test-vector files of the python3-cryptography-vectors
// package: blocks of "Name = hex" lines separated by blank lines, with
// "[Name = value]" section lines and a bare "FAIL" line in the NIST files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

struct Vector {
  std::map<std::string, std::string> fields;    // as written (hex)
  std::map<std::string, std::string> section;   // the [..] lines above it
  bool fail = false;
  Bytes bytes(const std::string &name) const;   // hex field, empty when absent
  bool has(const std::string &name) const { return fields.count(name) != 0; }
};

// The directory of the installed package ("" when missing).
std::string vectors_dir();
// Every block of the file (relative to vectors_dir()); empty when unreadable.
std::vector<Vector> read_vectors(const std::string &relative);
Bytes from_hex(const std::string &hex);
