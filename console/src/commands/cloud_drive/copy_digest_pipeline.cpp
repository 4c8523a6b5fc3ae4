/*
 * Hashes the pieces of a copy on a worker thread while the copy loop goes on reading and writing.
 * Buffers circulate: acquire takes one from free_, submit queues it, and run hashes it and
 * releases it. mutex_ guards the lists, flags and digest, and changed_ serves every wait. After
 * the last submit, finish closes the queue and waits for the digest.
 */
#include "commands/cloud_drive/copy_digest_pipeline.hpp"

#include <openssl/evp.h>

namespace vornale {

CopyDigestPipeline::CopyDigestPipeline(std::size_t buffer_bytes, std::size_t buffers) : buffer_bytes_(buffer_bytes) {
  for (std::size_t i = 0; i < buffers; ++i) {
    storage_.push_back(std::make_unique<char[]>(buffer_bytes));
    free_.push_back(storage_.back().get());
  }
  // Started last, once the buffers exist. At least one buffer is needed, or acquire would wait
  // forever.
  worker_ = std::thread([this] { run(); });
}

CopyDigestPipeline::~CopyDigestPipeline() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

char* CopyDigestPipeline::acquire() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty(); });
  char* b = free_.back();
  free_.pop_back();
  return b;
}

void CopyDigestPipeline::submit(char* buffer, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(buffer, n);
  }
  // Threads wait on changed_ for different conditions, so all are woken and each rechecks its own.
  changed_.notify_all();
}

void CopyDigestPipeline::release(char* buffer) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(buffer);
  }
  changed_.notify_all();
}

std::string CopyDigestPipeline::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
  return hex_;
}

void CopyDigestPipeline::run() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (;;) {
    std::pair<char*, std::size_t> piece;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty()) break;  // closing with nothing left
      piece = queued_.front();
      queued_.pop_front();
    }
    // Hashing happens outside the lock, so the copy loop can acquire and submit meanwhile.
    EVP_DigestUpdate(ctx, piece.first, piece.second);
    release(piece.first);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: 0xA7 gives "a7", and the 32 bytes of SHA-256 give 64 characters.
    out += DIGITS[md[i] >> 4];
    out += DIGITS[md[i] & 15];
  }
  {
    std::lock_guard lock(mutex_);
    hex_ = std::move(out);
    done_ = true;
  }
  changed_.notify_all();
}

}  // namespace vornale
