#pragma once

// The two record forms a logger writes: a text line and a one-line JSON object.
// Both are read by people and log tools, so every byte is fixed here.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/context.hpp"
#include "common/logger/entity.hpp"
#include "common/logger/environment.hpp"

namespace fendrel::logger {

using Buffer = fmt::memory_buffer;

// Where a record was logged from; an empty file means it could not be found.
struct Caller {
  std::string_view file;
  std::uint_least32_t line = 0;
};

// "folder/file.cpp:61": the last two elements of the path (all of it when it has
// fewer than two "/"), or "????:0" for an unknown caller.
void AppendCaller(Buffer& out, const Caller& caller);

// "2025/12/09 12:08:15.123456 HOST SERVICE TXN folder/file.cpp:61: LEVEL MESSAGE\n";
// the line feed is left out when the message ends with one.
void AppendTextLine(Buffer& out, Timestamp time, std::string_view host, std::string_view service,
                    std::string_view transactionId, const Caller& caller, std::string_view level,
                    std::string_view message);

// {"Caller":..,"Event":{..},"Host":{..},"Service":{..},"Resource":{..}} and a line feed.
// Text keys are written only when not empty.
void AppendJSONRecord(Buffer& out, const Caller& caller, const entity::Event& event,
                      const entity::Host& host, const entity::Service& service,
                      const entity::Resource& resource);

// RFC 3339 with the fraction of the second to nanoseconds, trailing zeros
// removed; in UTC ("Z"), or as local time with its offset ("+01:00").
void AppendRFC3339(Buffer& out, Timestamp time, std::chrono::minutes offset = {});
std::string FormatRFC3339(Timestamp time, std::chrono::minutes offset = {});

// The resource of a record: the correlation id is the context's transaction id,
// or `transactionId` when that is empty; the other identifiers come from the context.
entity::Resource ResourceFor(const Context* context, std::string_view transactionId);

// The general JSON encoding of a log content ("<", ">" and "&" escaped), used as
// the message of an event in the text form. Fails on text that is not UTF-8.
Result<std::string> EncodeLogContent(const entity::LogContent& content);
// The fallback when that encoding fails: every field as name:value.
std::string DescribeLogContent(const entity::LogContent& content);

}  // namespace fendrel::logger
