// Hostile and broken clients: each is dropped, and the service goes on
// serving everyone else.

#include "service/service_fixture.h"
#include "support/wait.h"

class RobustnessTest : public ServiceTest {};

// Encodes a single frame header of FRAME_HEADER_SIZE bytes through frame_encode and adds no body,
// so each case appends only the body bytes it wants, or none.
static std::vector<uint8_t> header(uint8_t code, uint8_t op, uint32_t len, uint32_t param) {
  std::vector<uint8_t> h(FRAME_HEADER_SIZE);
  frame_encode(h.data(), FrameHeader{code, op, len, param});
  return h;
}

TEST_F(RobustnessTest, BrokenClientsAreDroppedAndOthersServed) {
  // A client that connects and never speaks is dropped at the login timeout.
  RawClient silent(svc->ca_file());
  ASSERT_TRUE(silent.connect_tcp(svc->port()));

  // The login header declares a 2-byte body and exactly 2 bytes follow, so the frame is complete
  // and only the items inside it are malformed.
  std::vector<uint8_t> bad_tlv = {0xA7, 0x01};  // claims 5 bytes, has 1
  std::vector<uint8_t> login_head = header(FRAME_LOGIN, 1, 2, 0x5530AA00);
  bad_tlv.insert(bad_tlv.begin(), login_head.begin(), login_head.end());
  // The header promises 100 body bytes but only 10 follow, so the service is left waiting on a
  // body that never completes.
  std::vector<uint8_t> cut = header(FRAME_LOGIN, 1, 100, 0x5530AA00);
  cut.resize(cut.size() + 10, 0x11);  // 10 of 100 bytes, then nothing

  struct Case {
    const char *name;
    bool tls;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"plain bytes where TLS is expected", false, std::vector<uint8_t>(300, 0x5A)},
      {"bundle before login", true, header(FRAME_BUNDLE, 1, 0, 0)},
      {"login without the magic", true, header(FRAME_LOGIN, 1, 0, 0x12345678)},
      {"login body over 1,024 bytes", true, header(FRAME_LOGIN, 1, 1025, 0x5530AA00)},
      {"header declaring 1 MB", true, header(FRAME_LOGIN, 1, 0xFFFFF, 0x5530AA00)},
      {"malformed login items", true, bad_tlv},
      {"frame body that stalls", true, cut},
      {"unknown frame code", true, header(9, 0, 0, 0)},
  };
  // Each case gets a fresh client: the TLS cases finish a handshake first, while the plain-bytes
  // case only opens TCP. Every case must be closed by the service within 2000 ms.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(svc->ca_file());
    if (k.tls) ASSERT_TRUE(c.connect(svc->port()));
    else ASSERT_TRUE(c.connect_tcp(svc->port()));
    ASSERT_TRUE(c.write_raw(k.bytes.data(), k.bytes.size()));
    EXPECT_TRUE(c.wait_closed(2000));
  }

  // Clients that vanish halfway: in the handshake, and in a frame.
  for (int i = 0; i < 20; i++) {
    RawClient c(svc->ca_file());
    ASSERT_TRUE(c.connect_tcp(svc->port()));
    const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    c.write_raw(hello, sizeof hello);
  }
  for (int i = 0; i < 20; i++) {
    RawClient c(svc->ca_file());
    ASSERT_TRUE(c.connect(svc->port()));
    // Sends the header and 5 of the 10 body bytes in `cut`, so the frame stops partway through its
    // body.
    c.write_raw(cut.data(), cut.size() - 5);
  }

  // The silent client is checked last and is given 3000 ms, since it connected before all the
  // others and must have met the login timeout by now.
  EXPECT_TRUE(silent.wait_closed(3000));
  // A well-formed client that logs in after the broken ones still gets its ping answered;
  // read_frame returns 1 for one frame read.
  RawToken t = token(401);
  auto c = online(t);
  ASSERT_TRUE(c->send_frame(FRAME_PING, 0, 0));
  FrameHeader h;
  std::vector<uint8_t> body;
  EXPECT_EQ(c->read_frame(&h, &body), 1);

  // Nothing of the broken clients stays behind.
  EXPECT_TRUE(wait_until([&] { return svc->connections().size() == 1; })) << svc->connections().size();
  EXPECT_TRUE(svc->running());
}

// Each frame gets its own online connection, because every frame except the bundle is expected to
// close that connection.
TEST_F(RobustnessTest, FramesNotAllowedOnlineCloseTheConnection) {
  RawToken t = token(402);
  for (auto frame : {header(FRAME_LOGIN, 1, 0, 0x5530AA00), header(FRAME_BUNDLE, 1, 65535, 0),
                     header(FRAME_DEBUG, 0, 247, 0)}) {
    auto c = online(t);
    if (frame[2] == 0xFF) {  // a full-size bundle is allowed; send it whole
      frame.resize(frame.size() + 65535, 0);
      ASSERT_TRUE(c->write_raw(frame.data(), frame.size()));
      FrameHeader h;
      std::vector<uint8_t> body;
      EXPECT_EQ(c->read_frame(&h, &body), 1);
      EXPECT_EQ(h.code, FRAME_BUNDLE);
      continue;
    }
    // Only the header is written, even for the debug frame that declares 247 body bytes, so the
    // service must close on the header alone.
    ASSERT_TRUE(c->write_raw(frame.data(), frame.size()));
    EXPECT_TRUE(c->wait_closed());
  }
}
