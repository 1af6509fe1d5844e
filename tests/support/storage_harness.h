// Runs the storage endpoint (zalvio-storage) for a test, on 127.0.0.1, a
// free port, over a service's data directory (its CA and tokens):
//
//   ServiceHarness svc;  svc.start();
//   StorageHarness storage;  ASSERT_TRUE(storage.start(svc.dir()));
//   storage.upload_url()    // "https://127.0.0.1:N/api/api.php"
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class StorageHarness {
 public:
  StorageHarness() = default;
  ~StorageHarness() { stop(); }
  StorageHarness(const StorageHarness &) = delete;
  StorageHarness &operator=(const StorageHarness &) = delete;

  // `extra`: more options, e.g. {"--max-size", "1000"}. True once it listens.
  bool start(const std::string &dir, const std::vector<std::string> &extra = {});
  void stop();
  uint16_t port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string upload_url() const { return base_url() + "/api/api.php"; }
  std::string log() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};
