#pragma once
// Installs a log filter for the life of the object and captures what the facade
// writes into a temporary file.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "testing/temp_dir.h"

namespace ruzorira::testing {

// Captures the facade's output in a file for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& spec, bool color = false) {
    path_ = dir_.file("log.txt");
    fd_ = ::open(path_.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    log::TEST_reset();
    log::TEST_set_output_fd(fd_);
    log::install(log::Filter::parse(spec), color);
  }
  ~LogCapture() {
    log::TEST_reset();
    log::TEST_set_output_fd(1);
    ::close(fd_);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
};

}  // namespace ruzorira::testing
