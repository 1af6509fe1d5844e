// zalvio-storage: the stand-in service's storage endpoint (storage.h).
//
//   zalvio-storage --listen HOST:PORT --data DIR [--max-size BYTES] [--ice-fail N]
//       DIR is the service's data directory (its CA, certificate and token
//       registry). Port 0 picks a free one; the first line on standard
//       output is "port N", written once the endpoint accepts connections;
//       then a line per ICE request. --ice-fail N answers the first N ICE
//       requests with 503, to test how clients recover.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/storage/storage.h"

static int usage() {
  fprintf(stderr,
          "usage: zalvio-storage --listen HOST:PORT --data DIR [--max-size BYTES] [--ice-fail N]\n");
  return 2;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  StorageOptions o;
  bool listen_given = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--listen") {
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) return usage();
      o.listen_host = v.substr(0, colon);
      if (o.listen_host.size() >= 2 && o.listen_host.front() == '[')
        o.listen_host = o.listen_host.substr(1, o.listen_host.size() - 2);
      o.listen_port = uint16_t(strtoul(v.c_str() + colon + 1, nullptr, 10));
      listen_given = true;
    } else if (a == "--data") {
      o.data_dir = v;
    } else if (a == "--max-size") {
      o.max_file = strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--ice-fail") {
      o.ice_fail = uint32_t(strtoul(v.c_str(), nullptr, 10));
    } else {
      return usage();
    }
  }
  if (!listen_given || o.data_dir.empty() || argc % 2 == 0) return usage();
  StorageServer server(o);
  if (server.open() != 0) {
    fprintf(stderr, "zalvio-storage: cannot listen on %s:%u with %s\n", o.listen_host.c_str(),
            o.listen_port, o.data_dir.c_str());
    return 1;
  }
  printf("port %u\n", server.port());
  fflush(stdout);
  server.run();
  return 0;
}
