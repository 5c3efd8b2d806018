/*
 * Judges an HTTP answer while it arrives. The header callback gathers the length, range start and
 * validators of the current response, the first piece of the body decides through BeginBody
 * whether the file is continued, replaced or left alone, and later pieces are counted against the
 * size cap before they reach the sink. The progress callback applies stops and time limits. A
 * callback ends the transfer through its return value and leaves the reason in Phase, LimitFailure
 * or SinkStatus.
 */
#include "download/uVxHttpClient.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "download/uVxDownloader.h"

void TVxHttpClient::TTransfer::RefuseSize() {
  const std::int64_t cap = SizeCap();
  SizeRefused = true;
  // Several limits can equal the cap, and the order of these tests picks the blame: with 500 bytes
  // announced and a MaxSize of 500 the announcement is named, and a tie of manifest and MaxSize
  // goes to the manifest.
  if (cap == Announced)
    Limit(TFailureKind::TooLarge, Url, 0,
          Format("File too large: \"%s\" is longer than the %lld bytes announced", Name.c_str(),
                 static_cast<long long>(cap)));
  else if (cap == ExpectedBody())
    Limit(TFailureKind::HashMismatch, Name, 0,
          Format("Size mismatch: \"%s\" is longer than the %lld bytes the manifest says", Name.c_str(),
                 static_cast<long long>(Limits.ExpectedSize)));
  else
    Limit(TFailureKind::TooLarge, Url, 0,
          Format("File too large: \"%s\" is longer than the limit of %lld bytes", Name.c_str(),
                 static_cast<long long>(cap)));
}

bool TVxHttpClient::TTransfer::BeginBody(long code) {
  SetPhase(TPhase::Body);
  Reply.Validator = !ETag.empty() ? ETag : LastModified;
  if (Resume && code == 206) {
    // A 206 without a usable Content-Range has RangeStart -1 and is turned down here too, before
    // Begin or the sink has touched the kept bytes.
    if (RangeStart != Resume->From) {
      SetPhase(TPhase::NotContinuing);
      return false;
    }
    // Must precede the size check, because Offset depends on it. With From 300 and an ExpectedSize
    // of 1000, a 206 has to announce 700 bytes, while a 200, which starts the file over, has to
    // announce 1000.
    Reply.Appended = true;
  }
  if (const std::int64_t expected = ExpectedBody(); expected >= 0 && Announced >= 0 && Announced != expected) {
    SizeRefused = true;
    Limit(TFailureKind::HashMismatch, Name, 0,
          Format("Size mismatch: \"%s\" is announced with %lld bytes, the manifest says %lld", Name.c_str(),
                 static_cast<long long>(Announced + Offset()), static_cast<long long>(Limits.ExpectedSize)));
    return false;
  }
  // Called after the size check, so a body of the wrong announced size does not make the caller
  // restart its file.
  if (Begin) SinkStatus = Begin(Reply.Appended);
  return SinkStatus.Ok();
}

bool TVxHttpClient::TTransfer::CheckTime(curl_off_t dlnow) {
  const TLimits& l = Limits;
  // Switches off both limits, and keeps the division by LowSpeedLimit below from dividing by zero.
  if (l.LowSpeedLimit <= 0) return true;
  const Clock::time_point now = Clock::now();
  if (l.LowSpeedTime > 0) {
    // Window needs a first sample before this runs, since back() is taken without a test for
    // empty.
    if (now - Window.back().At >= std::chrono::seconds(1)) Window.push_back({now, dlnow});
    // Keeps as base the newest sample that is at least `span` old. With a span of 30 s and samples
    // at 0, 1 and 2 s, a call at 31 s drops the one at 0 and measures from 1.
    const auto span = std::chrono::seconds(l.LowSpeedTime);
    while (Window.size() >= 2 && now - Window[1].At >= span) Window.pop_front();
    const TSample& base = Window.front();
    // Nothing is judged before a full span has passed. A floor of 1000 bytes/s over 30 s then asks
    // for 30000 bytes since the base; the cast keeps that product in 64 bits where long has 32.
    if (now - base.At >= span && dlnow - base.Bytes < static_cast<curl_off_t>(l.LowSpeedLimit) * l.LowSpeedTime) {
      Limit(TFailureKind::Timeout, Url, CURLE_OPERATION_TIMEDOUT,
            Format("Operation too slow: \"%s\" came at less than %ld bytes/s over %ld s", Name.c_str(), l.LowSpeedLimit,
                   l.LowSpeedTime));
      return false;
    }
  }
  if (l.TimeAllowance > 0) {
    // Without an announced size the bytes so far stand in, so the limit grows as data comes. An
    // allowance of 60 s at 1000 bytes/s gives a body of 90000 bytes 60 + 90 = 150 s.
    const std::int64_t size = Announced >= 0 ? Announced : dlnow;
    const std::int64_t limit = l.TimeAllowance + size / l.LowSpeedLimit;
    if (now - Started > std::chrono::seconds(limit)) {
      Limit(TFailureKind::Timeout, Url, CURLE_OPERATION_TIMEDOUT,
            Format("Operation took too long: \"%s\" did not arrive within %lld s", Name.c_str(),
                   static_cast<long long>(limit)));
      return false;
    }
  }
  return true;
}

size_t TVxHttpClient::WriteCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<TTransfer*>(userp);
  const size_t len = size * n;
  if (t->Phase == TTransfer::TPhase::Headers) {
    // An error page is never written into the target file.
    long code = 0;
    curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &code);
    if (!IsSuccess(code)) {
      t->SetPhase(TTransfer::TPhase::ErrorPage);
      return 0;
    }
    if (!t->BeginBody(code)) return 0;
  }
  // For an empty piece 0 equals the length, so libcurl takes this as success, not as a failed
  // write.
  if (len == 0) return 0;
  // An announced size beyond MaxSize fails before anything is written.
  const std::int64_t cap = t->SizeCap();
  // A piece that crosses the cap is refused whole: with a cap of 1000 and 900 received, 200 more
  // bytes fail and none of them reach the sink.
  if (cap >= 0 && (t->Received + static_cast<std::int64_t>(len) > cap || t->Announced > cap)) {
    t->RefuseSize();
    return 0;
  }
  t->Received += static_cast<std::int64_t>(len);
  t->SinkStatus = t->Sink(data, len);
  return t->SinkStatus.Ok() ? len : 0;
}

std::optional<std::string> TVxHttpClient::HeaderValue(std::string_view line, std::string_view key) {
  if (line.size() < key.size() || !SameText(line.substr(0, key.size()), key)) return std::nullopt;
  return Trim(line.substr(key.size()));
}

std::int64_t TVxHttpClient::Decimal(std::string_view text, char stop) {
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // `*end` is read only when `end` lies inside the text. "300-999/1000" with stop '-' gives 300;
  // "12abc", "-5" and a number too large for 64 bits give -1.
  const bool ended = end == text.data() + text.size() || (stop && *end == stop);
  return ec == std::errc() && ended && n >= 0 ? n : -1;
}

std::int64_t TVxHttpClient::ContentLength(std::string_view line) {
  const auto value = HeaderValue(line, "content-length:");
  return value ? Decimal(*value) : -1;
}

size_t TVxHttpClient::HeaderCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<TTransfer*>(userp);
  const size_t len = size * n;
  if (len > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    t->StatusLine = Trim(std::string_view(data, len));
    t->SetPhase(TTransfer::TPhase::Headers);  // a later response (after 1xx) is checked anew
    t->Announced = -1;
    t->RangeStart = -1;
    t->ETag.clear();
    t->LastModified.clear();
  } else if (const auto range = HeaderValue(std::string_view(data, len), "content-range:")) {
    // "bytes <first>-<last>/<size>"
    if (range->compare(0, 6, "bytes ") == 0) t->RangeStart = Decimal(std::string_view(*range).substr(6), '-');
  } else if (const auto etag = HeaderValue(std::string_view(data, len), "etag:")) {
    // A weak tag does not promise the same bytes, so no range of it is
    // asked for.
    if (etag->size() >= 2 && etag->front() == '"') t->ETag = *etag;
  } else if (const auto modified = HeaderValue(std::string_view(data, len), "last-modified:")) {
    t->LastModified = *modified;
  } else if (const std::int64_t length = ContentLength(std::string_view(data, len)); length >= 0) {
    // Kept even where the body comes chunked and libcurl goes by the
    // chunks: a body never gets longer than its server said. Of several
    // values the smallest holds.
    t->Announced = t->Announced < 0 ? length : std::min(t->Announced, length);
  }
  // No header ends the transfer here. Unusable values leave their field unset, and BeginBody draws
  // the consequences.
  return len;
}

// Called by libcurl about once a second even when no data moves, so a stop
// (or a time limit) also ends a transfer from a stalled server.
int TVxHttpClient::ProgressCallback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(userp);
  // A stop is asked for first, so it is not recorded as a time-out. Any result but 0 makes libcurl
  // abort the transfer.
  if (t->Owner->HttpWork()) return 1;
  return t->CheckTime(dlnow) ? 0 : 1;
}
