// The package download's outcome as its log tells it: a transfer cut short is
// never a package downloaded, whatever status its answer began with.

#include "plugin/brevikmanager/package_download.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/captured_log.hpp"
#include "support/files.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

// Runs the package download against a local HTTP server with two routes: one stalls after four
// bytes, the other delivers a whole file. Each pass clears the captured log, downloads into the
// same scratch folder and compares three signs of arrival: the log line, the returned error and
// the file on disk. The stalled route comes first, so a package left by the good transfer cannot
// hide a partial one. The server thread outlives both passes and is joined at the end.
TEST(PackageDownload, ATransferCutByTheStallLimitIsNotLoggedAsDownloaded) {
  std::atomic<bool> stopping{false};
  httplib::Server server;
  // A status of 200, a few bytes of the thousand announced, then nothing.
  server.Get("/stalls/VOVARU.zip", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "application/zip",
                                  [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // Offset 0 is the first call: 4 of the 1000 announced bytes go
                                    // out, so the client is left waiting for 996.
                                    if (offset == 0) return sink.write("PK\x03\x04", 4);
                                    while (!stopping)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                    return false;
                                  });
  });
  // A whole file without the digest file beside it: it arrived, unchecked.
  server.Get("/whole/VOVARU.zip", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("zip bytes", "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Checked before the thread starts: a failed ASSERT returns at once, and destroying a thread
  // still joinable would end the program.
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  const fs::path folder = ScratchFolder("download");
  auto captured = CaptureLog("package-download-test", logger::DEBUG);
  struct Row {
    const char* path;
    bool arrived;
  };
  for (const Row& row : {Row{"/stalls/VOVARU.zip", false}, Row{"/whole/VOVARU.zip", true}}) {
    SCOPED_TRACE(row.path);
    captured.lines->text.clear();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + row.path;
    const auto download = brevikmanager::Download(*captured.log, "txn-d", url, "VOVARU.zip",
                                                  folder.string(), 0, 0, nullptr, 1);
    const std::string& log = captured.lines->text;
    EXPECT_EQ(log.find("File downloaded successfully") != std::string::npos, row.arrived) << log;
    EXPECT_EQ(download.error.has_value(), !row.arrived);
    // False in both rows: the whole file arrives too, but with no digest to compare it with.
    EXPECT_FALSE(download.verified);
    EXPECT_EQ(fs::exists(folder / "VOVARU.zip"), row.arrived);
    if (!row.arrived && download.error) {
      EXPECT_NE(download.error->Text().find("download failure with error :"), std::string::npos)
          << download.error->Text();
    }
  }
  // Must come before stop and join: the stalled handler loops until this flag is set, and the
  // server waits for its handlers before listening ends.
  stopping = true;
  server.stop();
  serving.join();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace fendrel::test
