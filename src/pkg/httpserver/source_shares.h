#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace corvath::httpserver {

// How many entries each client address holds in a shared queue, capped, so
// that one address cannot fill the queue and turn everyone else away.
// Thread-safe; a share may be given back on any thread.
class SourceShares {
 public:
  // perSource 0: no cap.
  explicit SourceShares(std::size_t perSource);

  // One entry of a source, held until it is destroyed.
  class Share {
   public:
    Share(Share&&) noexcept = default;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

   private:
    friend class SourceShares;
    struct Counts;
    Share(std::shared_ptr<Counts> counts, std::string source);
    void GiveBack() noexcept;
    std::shared_ptr<Counts> counts_;
    std::string source_;
  };

  // An entry for source, or nullopt when it already holds perSource.
  [[nodiscard]] std::optional<Share> Take(const std::string& source);
  std::size_t Held(const std::string& source) const;

 private:
  const std::size_t perSource_;
  std::shared_ptr<Share::Counts> counts_;
};

}  // namespace corvath::httpserver
