#pragma once

// The download service: the file through the client settings' proxy (or the
// environment's), once more without any proxy when a proxy was in the way,
// then the digest file into memory and the check.

#include <chrono>
#include <memory>
#include <optional>

#include "common/downloader/config.hpp"
#include "common/downloader/engine.hpp"
#include "common/webclient/client.hpp"

namespace fendrel::downloader {

class serviceImpl final : public Service {
 public:
  // `builder` carries the proxy to try first. Progress is logged every
  // `progress_interval` while a transfer runs.
  explicit serviceImpl(client::Config builder,
                       std::chrono::milliseconds progress_interval = std::chrono::minutes(1));

  Response Download(std::shared_ptr<Config> config) override;

 private:
  struct Outcome {
    Response result;
    std::optional<http::Response> engine_response;
    std::shared_ptr<engine::Transfer> transfer;
  };
  Outcome Transfer(const std::shared_ptr<Config>& config, bool to_memory) const;
  std::shared_ptr<engine::Transfer> Start(Config& config, engine::Request request,
                                          bool without_proxy) const;
  std::optional<Error> Wait(Config& config, engine::Transfer& transfer) const;
  Response Validate(const std::shared_ptr<Config>& config, const Outcome& main) const;

  client::Config builder_;
  std::chrono::milliseconds progress_interval_;
};

std::shared_ptr<Service> NewService(const client::Config& builder);

}  // namespace fendrel::downloader
