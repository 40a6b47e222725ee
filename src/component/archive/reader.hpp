// Reading zip and gzip-compressed tar archives held in memory, over zlib: the dashboard and
// engine packages are the only archives the engine opens, and they need no more than stored and
// deflated zip entries and the tar forms common tools write (ustar, GNU long names, pax paths).
//
// Every length and offset is checked against the data before it is used: a damaged or cut-off
// archive, an entry whose content does not match its checksum or stated size, and what the reader
// does not offer (encryption, other compression methods, archives over several disks) fail with
// an error, never with a read outside the data. Entry names come back as stored; where a name
// may lead is the caller's check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::component::archive {

enum class EntryType : uint8_t {
  kFile,
  kFolder,
  kLink,   // symbolic link: its content is the link text
  kOther,  // hard links, devices, pipes: nothing a caller installs
};

struct Entry {
  std::string name;
  EntryType type = EntryType::kFile;
  unsigned mode = 0;  // the low nine permission bits
  uint64_t size = 0;  // content bytes
};

// One archive, entry by entry, in archive order. Not shared between tasks.
class Reader {
 public:
  virtual ~Reader() = default;
  // Moves to the next entry (the rest of the current one is passed over). False at the end.
  virtual Result<bool> Next(Entry& entry) = 0;
  // Up to `size` bytes of the current entry's content; 0 at its end, once the content has been
  // checked whole.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};
using ReaderPtr = std::unique_ptr<Reader>;

// `data` must outlive the reader.
Result<ReaderPtr> OpenZip(std::string_view data);
Result<ReaderPtr> OpenTarGz(std::string_view data);

}  // namespace ferrox::component::archive
