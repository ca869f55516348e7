// What the USB emulation of the test kit gives real libusb: the behaviour later USB tests rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UsbDeviceEmulation.h"
#include "aUSBVendor.h"

namespace {

constexpr int kBound = 5000;  // ms; a hang guard for the waits on a state

// Lets a unique_ptr end a libusb context with libusb_exit when the fixture resets it or a test's
// local leaves scope.
struct ContextDeleter {
  void operator()(libusb_context* c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

// Uses EXPECT rather than ASSERT because it returns a value; a failed init records the failure and
// gives an empty Context.
Context sNewContext() {
  libusb_context* c = nullptr;
  EXPECT_EQ(libusb_init(&c), 0);
  return Context(c);
}

// The devices a context lists, as (vendor, product, device number).
struct Listed {
  uint16_t vendor, product;
  int number;
};

// Copies vendor, product and device number of each listed device, skipping any whose descriptor
// cannot be read; a negative count from libusb_get_device_list gives an empty result and frees
// nothing.
std::vector<Listed> sList(libusb_context* c) {
  std::vector<Listed> out;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(c, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) == 0)
      out.push_back({d.idVendor, d.idProduct, libusb_get_device_address(list[i])});
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  return out;
}

// Opens the listed device with that device number; NULL when it is not listed or will not open.
libusb_device_handle* sOpen(libusb_context* c, int number, int* openResult = nullptr) {
  // Walks the whole list; openResult is written only when a device with that number is listed, so
  // otherwise the caller's value stays as it was.
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(c, &list);
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_device_address(list[i]) != number) continue;
    int r = libusb_open(list[i], &handle);
    if (openResult) *openResult = r;
    if (r != 0) handle = nullptr;
  }
  // Freeing with unref does not end the handle: libusb_open holds its own reference to the device.
  if (n >= 0) libusb_free_device_list(list, 1);
  return handle;
}

// The serial string through the handle, or "error " plus libusb's error name when the read fails,
// so tests compare either case as one string.
std::string sSerial(libusb_device_handle* h) {
  libusb_device_descriptor d;
  libusb_get_device_descriptor(libusb_get_device(h), &d);
  // Zeroed so the text is read back as a C string.
  unsigned char text[256] = {0};
  int r = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof(text));
  return r < 0 ? std::string("error ") + libusb_error_name(r) : std::string(reinterpret_cast<char*>(text));
}

class UsbEmulation : public ::testing::Test {
 protected:
  void SetUp() override {
    usb_ = std::make_unique<UsbDeviceEmulation>();
    // After a skip TearDown still runs, but handle_ and context_ are empty and only usb_ is reset.
    if (!usb_->active()) GTEST_SKIP() << "USB tests need umockdev-wrapper (ctest runs them under it)";
  }
  void TearDown() override {
    // Releases and closes the handle before its context exits, and ends the context before the
    // emulation is reset.
    if (handle_) {
      libusb_release_interface(handle_, 0);
      libusb_close(handle_);
    }
    context_.reset();
    usb_.reset();
  }
  // A context, and the handle of `device` opened and its interface 0 claimed.
  void openClaimed(EmulatedUsbDevice& device) {
    // These ASSERTs return from this helper only; the calling test goes on after a failure, with
    // handle_ possibly NULL.
    context_ = sNewContext();
    handle_ = sOpen(context_.get(), device.deviceNumber());
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  }
  // Moves the whole vector; returns libusb's code, and *transferred gets the bytes moved,
  // time-outs included.
  int bulk(uint8_t endpoint, std::vector<uint8_t>& data, int timeoutMs, int* transferred) {
    return libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()), transferred,
                                timeoutMs);
  }

  std::unique_ptr<UsbDeviceEmulation> usb_;
  Context context_;
  libusb_device_handle* handle_ = nullptr;
};

TEST_F(UsbEmulation, EnumeratesReadsSerialClaimsAndMovesBytesBothWaysAtOnce) {
  // Corvantis(0xABCD) gives the serial read back below as "0000ABCD"; the product id is overridden
  // before the device is added.
  UsbDeviceConfig spec = UsbDeviceConfig::Corvantis(0xABCD);
  spec.productId = 0x0213;
  EmulatedUsbDevice& device = usb_->add(spec);
  device.setDevice(std::make_shared<UsbEchoDevice>());
  openClaimed(device);

  auto listed = sList(context_.get());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].vendor, aCORVANTIS_USB_VENDOR_ID);
  EXPECT_EQ(listed[0].product, 0x0213);
  EXPECT_EQ(sSerial(handle_), "0000ABCD");
  EXPECT_EQ(device.claims(), 1);

  // A sync IN waits on one thread while OUT transfers go through on another, same handle.
  std::atomic<int> inResult{1};
  // inResult starts at 1, neither success nor a libusb error, so a reader that never stored its
  // result would show.
  std::vector<uint8_t> in(1024);
  int inCount = 0;
  // Captures by reference; the join below must come before in, inCount or out leave scope.
  std::thread reader([&] { inResult = bulk(0x81, in, 2000, &inCount); });
  // Waiting until the IN is pending means the OUT below completes while the IN is blocked on the
  // same handle.
  EXPECT_TRUE(EmulatedUsbDevice::WaitFor([&] { return device.pendingIn() == 1; }, 2000)) << "the IN waits";
  std::vector<uint8_t> out = {1, 2, 3, 4, 5};
  int outCount = 0;
  EXPECT_EQ(bulk(0x02, out, 500, &outCount), 0);
  EXPECT_EQ(outCount, 5);
  reader.join();
  EXPECT_EQ(inResult, 0);
  // ASSERT, because the next line reads five bytes of in.
  ASSERT_EQ(inCount, 5);  // the echo
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 5), out);
  EXPECT_EQ(device.outTransfers(), std::vector<std::vector<uint8_t>>{out});
}

// Interface 0 has only the plain setting; interface 1 has plain as alt 0 and, as alt 1, the data
// setting with an added isochronous endpoint.
TEST_F(UsbEmulation, DescriptorsAsLibusbParsesThem) {
  UsbDeviceConfig spec;
  spec.vendorId = 0x1234;
  spec.productId = 0x8001;
  // Class 0x03, with one endpoint 0x83 of attributes 0x03 and packet size 8.
  UsbAltSettingSpec plain{0x03, 0x00, 0x00, {{0x83, 0x03, 8}}};
  UsbAltSettingSpec data = UsbDataSetting(512);
  data.endpoints.push_back({0x85, 0x01, 256});  // isochronous
  spec.interfaces = {UsbInterfaceSpec{{plain}}, UsbInterfaceSpec{{plain, data}}};
  EmulatedUsbDevice& device = usb_->add(spec);
  context_ = sNewContext();

  libusb_device** list = nullptr;
  // The call returns the count, so exactly one device is listed.
  ASSERT_EQ(libusb_get_device_list(context_.get(), &list), 1);
  libusb_device_descriptor d;
  ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), 0);
  EXPECT_EQ(d.idVendor, 0x1234);
  EXPECT_EQ(d.idProduct, 0x8001);
  EXPECT_EQ(d.iSerialNumber, 0);  // no serial string
  EXPECT_EQ(libusb_get_device_address(list[0]), device.deviceNumber());
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(list[0], 0, &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 2);
  ASSERT_EQ(config->interface[1].num_altsetting, 2);
  const libusb_interface_descriptor& alt = config->interface[1].altsetting[1];
  EXPECT_EQ(alt.bInterfaceNumber, 1);
  EXPECT_EQ(alt.bAlternateSetting, 1);
  EXPECT_EQ(alt.bInterfaceClass, 0xFF);
  EXPECT_EQ(alt.bInterfaceSubClass, 0x88);
  EXPECT_EQ(alt.bInterfaceProtocol, 0x10);
  // The data setting's endpoints plus the pushed one make three; endpoint[2] is the pushed 0x85.
  ASSERT_EQ(alt.bNumEndpoints, 3);
  EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(alt.endpoint[2].bmAttributes, 0x01);
  // Freed before the packet-size queries, which take the device, not this descriptor.
  libusb_free_config_descriptor(config);
  EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x81), 512);
  // 0x83 is the plain setting's endpoint, of size 8.
  EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x83), 8);
  libusb_free_device_list(list, 1);
}

TEST_F(UsbEmulation, TimeOutsReturnWhatMoved) {
  EmulatedUsbDevice& device = usb_->add(UsbDeviceConfig::Corvantis(1));
  openClaimed(device);
  int count = -1;

  // An IN URB with nothing to take is held until libusb discards it on its time-out.
  std::vector<uint8_t> in(64);
  EXPECT_EQ(bulk(0x81, in, 100, &count), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(count, 0);
  // Bytes that went into the URB without ending it come back with the time-out.
  uint8_t three[] = {7, 8, 9};
  // false: the three bytes go into the waiting URB without ending it, so libusb still times out
  // but reports 3 moved.
  device.queueIn(three, 3, false);
  EXPECT_EQ(bulk(0x81, in, 100, &count), LIBUSB_ERROR_TIMEOUT);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(in[2], 9);

  // An OUT URB held until discard and completed with n bytes.
  std::vector<uint8_t> out(40, 0x5A);
  // The next OUT URB is held until discarded, then completed with 24 of its 40 bytes.
  device.holdOut(24);
  EXPECT_EQ(bulk(0x02, out, 100, &count), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(count, 24);
  // One discard for each timed-out URB: the two INs above and this OUT.
  EXPECT_EQ(device.discards(), 3);
  ASSERT_EQ(device.outTransfers().size(), 1u);
  // Only the 24 completed bytes are recorded as the transfer.
  EXPECT_EQ(device.outTransfers()[0].size(), 24u);
}

TEST_F(UsbEmulation, InjectedStatusesAndClearHalt) {
  EmulatedUsbDevice& device = usb_->add(UsbDeviceConfig::Corvantis(1));
  openClaimed(device);
  std::vector<uint8_t> buffer(64);
  int count = -1;
  // Each row makes the next transfer in one direction end with a negative errno status and gives
  // the libusb code expected for it.
  struct Row {
    bool in;
    int status;
    int expected;
  } rows[] = {
      {true, -EPIPE, LIBUSB_ERROR_PIPE}, {true, -EPROTO, LIBUSB_ERROR_IO},
      {false, -EPIPE, LIBUSB_ERROR_PIPE}, {false, -EPROTO, LIBUSB_ERROR_IO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.in ? "IN " : "OUT ") << row.status);
    if (row.in) device.failIn(row.status);
    else device.failOut(row.status);
    EXPECT_EQ(bulk(row.in ? 0x81 : 0x02, buffer, 500, &count), row.expected);
    // A failed transfer moves nothing.
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(libusb_clear_halt(handle_, 0x81), 0);
  // The next clear-halt fails with EPROTO.
  device.setClearHaltErrno(EPROTO);
  EXPECT_NE(libusb_clear_halt(handle_, 0x02), 0);
  // Both requests are recorded in order, the failed one included.
  EXPECT_EQ(device.clearedHalts(), (std::vector<uint8_t>{0x81, 0x02}));
  // No failed OUT counted as a sent transfer.
  EXPECT_TRUE(device.outTransfers().empty());
}

TEST_F(UsbEmulation, RefusedClaims) {
  EmulatedUsbDevice& device = usb_->add(UsbDeviceConfig::Corvantis(1));
  // Opened but not claimed, so each row's claim is a fresh attempt.
  context_ = sNewContext();
  handle_ = sOpen(context_.get(), device.deviceNumber());
  ASSERT_NE(handle_, nullptr);
  // Linux libusb never answers ACCESS for a claim.
  struct Row {
    int err;
    int expected;
  } rows[] = {{EBUSY, LIBUSB_ERROR_BUSY},
              {ENODEV, LIBUSB_ERROR_NO_DEVICE},
              {EACCES, LIBUSB_ERROR_OTHER},
              {EPERM, LIBUSB_ERROR_OTHER},
              {EINVAL, LIBUSB_ERROR_OTHER}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    device.setClaimErrno(row.err);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), row.expected);
  }
  // No refused claim is counted.
  EXPECT_EQ(device.claims(), 0);
}

TEST_F(UsbEmulation, UnplugFailsEverythingUntilReplug) {
  EmulatedUsbDevice& device = usb_->add(UsbDeviceConfig::Corvantis(0xABCD));
  openClaimed(device);
  std::vector<uint8_t> in(64), out(8, 1);
  int count = -1;

  // A pending IN fails as soon as the device goes.
  std::atomic<int> pending{1};
  std::thread reader([&] {
    int n = 0;
    // pending starts at 1, so a reader that never stored a result would show.
    pending = bulk(0x81, in, 3000, &n);
  });
  EXPECT_TRUE(EmulatedUsbDevice::WaitFor([&] { return device.pendingIn() == 1; }, 3000)) << "the IN waits";
  device.unplug();
  reader.join();
  EXPECT_EQ(pending, LIBUSB_ERROR_NO_DEVICE);
  // After the unplug every use of the still-open handle fails with NO_DEVICE: transfers both ways,
  // string reads and clear-halt.
  EXPECT_EQ(bulk(0x81, in, 100, &count), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(bulk(0x02, out, 100, &count), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(sSerial(handle_), "error LIBUSB_ERROR_NO_DEVICE");
  EXPECT_EQ(libusb_clear_halt(handle_, 0x81), LIBUSB_ERROR_NO_DEVICE);

  // The same handle works again after replug, with no reopen or new claim.
  device.replug();
  EXPECT_EQ(bulk(0x02, out, 100, &count), 0);
  EXPECT_EQ(sSerial(handle_), "0000ABCD");
}

TEST_F(UsbEmulation, RemovalReachesOnlyNewContexts) {
  EmulatedUsbDevice& first = usb_->add(UsbDeviceConfig::Corvantis(0xDEADDEAD));
  openClaimed(first);
  int number = first.deviceNumber();
  // Removed while handle_ and context_ still refer to it.
  usb_->remove(first);

  // The context that exists keeps its list and its handle; the handle sees a device that is gone.
  ASSERT_EQ(sList(context_.get()).size(), 1u);
  std::vector<uint8_t> out(8, 1);
  int count = -1;
  EXPECT_EQ(bulk(0x02, out, 100, &count), LIBUSB_ERROR_NO_DEVICE);
  int opened = 0;
  // The device is still listed in this context, so sOpen does write the open's result.
  libusb_device_handle* again = sOpen(context_.get(), number, &opened);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(opened, LIBUSB_ERROR_NO_DEVICE);

  // A new context enumerates afresh and finds the device back at a new number.
  EmulatedUsbDevice& back = usb_->readd(first);
  EXPECT_NE(back.deviceNumber(), number);
  Context fresh = sNewContext();
  auto listed = sList(fresh.get());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].number, back.deviceNumber());
  // h belongs to fresh, so it is closed before fresh leaves scope.
  libusb_device_handle* h = sOpen(fresh.get(), back.deviceNumber());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(sSerial(h), "DEADDEAD");
  libusb_close(h);
}

TEST_F(UsbEmulation, OpenHandlesAreCounted) {
  EmulatedUsbDevice& device = usb_->add(UsbDeviceConfig::Corvantis(1));
  context_ = sNewContext();
  libusb_device_handle* h = sOpen(context_.get(), device.deviceNumber());
  ASSERT_NE(h, nullptr);
  // Polled, since the count may follow the open only after a delay.
  EXPECT_TRUE(EmulatedUsbDevice::WaitFor([&] { return device.openHandles() == 1; }, kBound));
  libusb_close(h);
  EXPECT_TRUE(EmulatedUsbDevice::WaitFor([&] { return device.openHandles() == 0; }, kBound));
  // opens counts every open made, so it stays 1 after the close.
  EXPECT_EQ(device.opens(), 1);
}

TEST_F(UsbEmulation, KernelNodeIsAPseudoTerminal) {
  // A device node for serial 0xABCD, not a libusb device.
  EmulatedUsbNode& node = usb_->addNode(0xABCD);
  node.setDevice(std::make_shared<UsbEchoDevice>());
  EXPECT_EQ(node.path(), "/dev/corvantis.0000ABCD");
  struct stat st;
  ASSERT_EQ(stat(node.path().c_str(), &st), 0);
  EXPECT_FALSE(S_ISDIR(st.st_mode));

  int fd = open(node.path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t byte = 0;
  EXPECT_EQ(read(fd, &byte, 1), 0);  // raw, VMIN 0: nothing waiting reads as 0 bytes
  const uint8_t sent[] = {0xAD, 0x00, 0x0A, 0xFF};
  ASSERT_EQ(write(fd, sent, sizeof(sent)), 4);
  std::vector<uint8_t> back;
  EXPECT_TRUE(EmulatedUsbDevice::WaitFor(
      [&] {
        // One byte per call until all four are back or kBound passes; a read finds nothing waiting
        // as 0 bytes and does not block.
        if (read(fd, &byte, 1) == 1) back.push_back(byte);
        return back.size() == sizeof(sent);
      },
      kBound));
  EXPECT_EQ(back, std::vector<uint8_t>(sent, sent + sizeof(sent)));  // bytes pass unchanged
  // The node recorded what it received, which the echo returned unchanged.
  EXPECT_EQ(node.received(), back);
  close(fd);
}

}  // namespace
