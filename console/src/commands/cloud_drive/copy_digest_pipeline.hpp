#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornale {

// SHA-256 of the bytes a copy loop writes, computed on a thread of its own: the loop takes a free buffer, fills and
// writes it, then hands it over; the next read and write overlap the hashing of the previous piece. The digest is of
// exactly the bytes handed over, in order, so it describes the copy even if the source changes meanwhile.
class CopyDigestPipeline {
 public:
  CopyDigestPipeline(std::size_t buffer_bytes, std::size_t buffers);
  ~CopyDigestPipeline();
  CopyDigestPipeline(const CopyDigestPipeline&) = delete;
  CopyDigestPipeline& operator=(const CopyDigestPipeline&) = delete;

  std::size_t buffer_bytes() const { return buffer_bytes_; }
  // A buffer no piece in flight uses; waits while all are queued for hashing.
  char* acquire();
  // Queues the first n bytes of a buffer from acquire() for hashing.
  void submit(char* buffer, std::size_t n);
  // Gives back a buffer from acquire() unhashed (the copy stopped).
  void release(char* buffer);
  // Waits for every queued piece and returns the lowercase hex digest; call once.
  std::string finish();

 private:
  void run();

  std::size_t buffer_bytes_;
  std::vector<std::unique_ptr<char[]>> storage_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char*> free_;
  std::deque<std::pair<char*, std::size_t>> queued_;
  bool closing_ = false;
  bool done_ = false;
  std::string hex_;
  std::thread worker_;
};

}  // namespace vornale
