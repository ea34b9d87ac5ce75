#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include "sdk/sdk.hpp"

namespace qarn::sdk {
namespace {

namespace pb = google::protobuf;

std::string gzip(const std::string& data) {
  z_stream z{};
  // 16 + 15: the gzip wrapper around a full-size deflate window.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  [[maybe_unused]] int rc = deflate(&z, Z_FINISH);  // deflateBound leaves room for all of it
  assert(rc == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct FileGzip {
  std::once_flag once;
  std::string bytes;
};

// One entry per file, made on first use; the entry's own guard lets the first caller compress
// while later callers wait for it, without holding the table's lock meanwhile. Process-wide, as
// the registry of generated types whose files it holds.
const std::string& file_gzip(const pb::FileDescriptor* file) {
  static std::mutex table_lock;
  static std::map<const pb::FileDescriptor*, std::unique_ptr<FileGzip>> table;
  FileGzip* entry;
  {
    std::lock_guard lock(table_lock);
    auto& slot = table[file];
    if (!slot) slot = std::make_unique<FileGzip>();
    entry = slot.get();
  }
  std::call_once(entry->once, [&] {
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    file->CopyJsonNameTo(&proto);
    entry->bytes = gzip(proto.SerializeAsString());
  });
  return entry->bytes;
}

std::vector<int> record_path(const pb::Descriptor* d) {
  std::vector<int> path;
  for (; d; d = d->containing_type()) path.push_back(d->index());
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

CompressedDescriptor compressed_descriptor(const pb::Descriptor* record) {
  return {file_gzip(record->file()), record_path(record)};
}

CompressedDescriptor compressed_descriptor(const pb::EnumDescriptor* enumeration) {
  std::vector<int> path = record_path(enumeration->containing_type());
  path.push_back(enumeration->index());
  return {file_gzip(enumeration->file()), std::move(path)};
}

std::string enum_text(const pb::EnumDescriptor* enumeration, int number) {
  if (const pb::EnumValueDescriptor* v = enumeration->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

}  // namespace qarn::sdk
