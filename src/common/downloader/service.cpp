/*
 * Downloads a file and then checks it against a digest published beside it. Download runs Transfer
 * for the file and Validate for the check, and Validate uses Transfer again to fetch the digest
 * into memory. Transfer builds a request, starts it on the engine, waits while logging progress
 * and, after a proxy failure, tries once more without the proxy. An Outcome carries the result
 * together with the engine's transfer, because Validate still reads the file and the digest
 * through it.
 */
#include "common/downloader/service.hpp"

#include "common/protocol/message.hpp"

namespace fendrel::downloader {
namespace {

// Builds a fresh request each time, since Start consumes the one it gets; the retry in Transfer
// therefore calls this again.
Result<engine::Request> MakeRequest(Config& config, bool to_memory) {
  auto request = engine::NewRequest(config.Destination(), config.URL);
  if (!request) return request;
  request->NoStore = to_memory;
  for (const auto& [name, value] : config.Header) {
    // Names are brought to one canonical form, and Set is used here and on redirects alike, so
    // both send the same names.
    request->Header.Set(protocol::CanonicalHeaderKey(name), value);
  }
  return request;
}

Response Failed(Error error, const char* code, std::string destination, std::int64_t size,
                std::shared_ptr<Config> config) {
  Response response;
  response.Error = std::move(error);
  response.ErrorCode = code;
  response.Destination = std::move(destination);
  response.Size = size;
  response.Config = std::move(config);
  return response;
}

}  // namespace

serviceImpl::serviceImpl(client::Config builder, std::chrono::milliseconds progress_interval)
    : builder_(std::move(builder)), progress_interval_(progress_interval) {}

std::shared_ptr<Service> NewService(const client::Config& builder) {
  return std::make_shared<serviceImpl>(builder);
}

Response serviceImpl::Download(std::shared_ptr<Config> config) {
  if (!config) return Failed(MakeError("no download settings"), kRequestCreationFailed, {}, 0, {});
  Outcome main = Transfer(config, false);
  // Done before the error check, so a failed download reports the server's status too, if an
  // answer was kept.
  if (main.engine_response) main.result.StatusCode = main.engine_response->StatusCode;
  if (main.result.Error) return main.result;
  return Validate(config, main);
}

std::shared_ptr<engine::Transfer> serviceImpl::Start(Config& config, engine::Request request,
                                                     bool without_proxy) const {
  auto http_client = client::TLS(builder_, without_proxy);
  // A digest kept in memory must not wait as long as the file it checks may.
  if (request.NoStore && builder_.InMemoryTimeoutMillisecond > 0) {
    http_client->Timeout = std::chrono::milliseconds(builder_.InMemoryTimeoutMillisecond);
  }
  // The extra headers follow redirects, for at most 10 requests in all.
  http_client->CheckRedirect = [headers = config.Header](
                                   http::Request& next,
                                   const std::vector<http::Request>& via) -> std::optional<Error> {
    if (via.size() >= 10) return MakeError("stopped after 10 redirects");
    for (const auto& [name, value] : headers) {
      next.Header.Set(protocol::CanonicalHeaderKey(name), value);
    }
    return std::nullopt;
  };
  const engine::Client engine{std::move(http_client), config.UsrAgent(), config.BuffSize()};
  return engine.Do(std::move(request));
}

// Blocks until the transfer ends, waking once per interval to log.
std::optional<Error> serviceImpl::Wait(Config& config, engine::Transfer& transfer) const {
  while (!transfer.WaitFor(progress_interval_)) {
    const auto done = transfer.BytesComplete();
    const auto size = transfer.Size();
    // All bytes are in but the transfer has not finished yet, so there is no progress to log; the
    // loop goes on waiting.
    if (done == size) continue;
    // Progress gives a fraction, hence the factor 100. While the size is unknown the line shows -1
    // bytes and 0.00%.
    config.Logger()->Trace(config.TransactionID, "File {} => transferred {} / {} bytes ({:.2f}%)",
                           transfer.Filename(), done, size, 100 * transfer.Progress());
  }
  return transfer.Err();
}

serviceImpl::Outcome serviceImpl::Transfer(const std::shared_ptr<Config>& config,
                                           bool to_memory) const {
  const std::string destination = config->Destination();
  auto request = MakeRequest(*config, to_memory);
  if (!request) {
    return {Failed(request.error(), kRequestCreationFailed, destination, 0, config), {}, {}};
  }
  auto transfer = Start(*config, std::move(*request), false);
  auto error = Wait(*config, *transfer);
  auto engine_response = transfer->HTTPResponse();

  // Looks at the answer as well as the error, so a proxy failure may come without an error; that
  // is why a substitute error is given below.
  if (http::IsProxyError(error, engine_response)) {
    // Without a configured proxy a second try would take the same way, so the failure is final.
    if (builder_.Proxy.Address.empty()) {
      return {
          Failed(error.value_or(MakeError("proxy failure")), kWithoutProxyRequestExecutionFailed,
                 destination, transfer->BytesComplete(), config),
          engine_response, transfer};
    }
    config->Logger()->Trace(
        config->TransactionID,
        "Failed to execute request with Proxy for url : {} with Error : {} retrying without Proxy ",
        config->URL, error);
    auto retry = MakeRequest(*config, to_memory);
    if (!retry) {
      return {Failed(retry.error(), kRequestCreationFailed, destination, 0, config), {}, {}};
    }
    // The first transfer has ended and closed its file by now, so both never write at once. If it
    // left part of a named file, the engine continues from there.
    transfer = Start(*config, std::move(*retry), true);
    error = Wait(*config, *transfer);
    if (error) {
      return {Failed(*error, kWithoutProxyRequestExecutionFailed, destination,
                     transfer->BytesComplete(), config),
              {},
              transfer};
    }
    engine_response = transfer->HTTPResponse();
  } else if (error) {
    return {Failed(*error, kRequestExecutionFailed, destination, transfer->BytesComplete(), config),
            engine_response, transfer};
  }

  Response success;
  // The engine's name is used for a file because a folder destination gets its file name from the
  // answer. Content in memory has no file, so the configured destination stands.
  success.Destination = to_memory ? destination : transfer->Filename();
  success.Size = transfer->BytesComplete();
  success.Config = config;
  // The transfer goes along so that its content stays reachable for Validate.
  return {std::move(success), std::move(engine_response), std::move(transfer)};
}

Response serviceImpl::Validate(const std::shared_ptr<Config>& config, const Outcome& main) const {
  const std::string& kind = config->CheckSumType.Name;
  auto digest = std::make_shared<Config>();
  // The digest is expected at the file's URL plus the checksum name: with the name "sha256", a URL
  // ending in "a.zip" becomes "a.zip.sha256".
  digest->URL = config->URL + "." + kind;
  digest->FileName = config->GenerateFileName() + "." + kind;
  // Needed although nothing is written, because the engine checks the destination path even for
  // content kept in memory.
  digest->DownloadLocation = config->DownloadLocation;
  digest->TransactionID = config->TransactionID;
  digest->CheckSum = config->CheckSum;
  digest->KeepOriginalName = config->KeepOriginalName;
  digest->CheckSumType = config->CheckSumType;

  Outcome fetched = Transfer(digest, true);
  if (fetched.result.Error) {
    // This failure names the digest's destination and settings, but its status is that of the main
    // download.
    fetched.result.StatusCode = main.engine_response ? main.engine_response->StatusCode : 0;
    return fetched.result;
  }
  // From here on failures describe the main file, with its destination and size, and not the
  // digest.
  const auto fail = [&](Error error, const char* code) {
    return Failed(std::move(error), code, main.result.Destination, main.result.Size, config);
  };
  auto expected = fetched.transfer->Bytes();
  if (!expected) return fail(expected.error(), kChecksumDownloadFailed);
  auto service = checksum::GetService(config->CheckSumType);
  if (!service)
    return fail(MakeError("ErrUnsupportedChecksumType"), kChecksumServiceCreationFailed);
  // Opened through the main transfer, which knows the path really written, including a name the
  // answer chose.
  auto file = main.transfer->Open();
  if (!file) return fail(file.error(), kFileReadingFailed);
  auto valid = (*service)->Validate(**file, *expected);
  // Closes the file before either return, so the caller gets it back without an open handle from
  // this check.
  file->reset();
  if (!valid) return fail(valid.error(), kChecksumValidationFailed);

  Response success;
  success.Destination = main.result.Destination;
  success.Size = main.result.Size;
  success.Config = config;
  return success;
}

}  // namespace fendrel::downloader
