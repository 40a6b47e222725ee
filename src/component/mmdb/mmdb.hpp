// The process-wide country and ASN databases, opened on first use and kept open. ReloadIP and
// ReloadASN drop the process's reference so that the next use opens the file again; readers
// already handed out keep the old database until their last holder lets go.
//
// A database that cannot be opened is an error (logged, returned), never the end of the process:
// callers then answer lookups as empty, and the next use tries to open the file again.
#pragma once

#include "component/mmdb/reader.hpp"

namespace ferrox::component::mmdb {

// The country database at the path helper's MMDB path. Logs "Load MMDB file: <path>" when it
// opens it, and "Can't load MMDB: <why>" at error level when that fails. Safe from any thread.
Result<IPReaderPtr> IPInstance();
// The ASN database at the path helper's ASN path ("Load ASN file: …", "Can't load ASN: …").
Result<ASNReaderPtr> ASNInstance();

void ReloadIP();
void ReloadASN();

}  // namespace ferrox::component::mmdb
