// The software inventory, the maker's product blocks and the category table.
#ifndef XVSI_SOFTWARE_H
#define XVSI_SOFTWARE_H

#include <optional>
#include <string>
#include <vector>

#include "xvsi_data.h"
#include "xvsi_plist.h"

struct TProdInfo {
    std::string name;
    std::string version;
    std::string publisher;
    std::string comment;
    std::string spare1;
    std::string spare2;
};

// Byte-wise by name over the shorter length; on equality the shorter name first.
struct CSortProdInfo {
    bool operator()(const TProdInfo& a, const TProdInfo& b) const;
};

// The category of the first table row the identifier matches (exact or prefix, case kept),
// "OTHER" when none does.
const char* _XVCategory(const char* identifier);

// One package of the package database, as a dictionary with "pkgid", "pkg-version",
// "install-location", "install-time" (a number) and "volume".
void XVSI_FillQuarnelMacDataFromFlatPropertyList(_XVSI_DATA* data,
                                                 const xvsi_sys::PlistDictionary& list);

// One receipt bundle that carries a get-info text; drive is the fixed drive's mount point.
void XVSI_FillQuarnelMacDataFromQUARNELBundlePropertyList(_XVSI_DATA* data,
                                                          const xvsi_sys::PlistDictionary& list,
                                                          const std::string& drive);
// One receipt bundle without a get-info text; receipt is the bundle folder's full path.
void XVSI_FillQuarnelMacDataFromPlainBundlePropertyList(_XVSI_DATA* data,
                                                        const xvsi_sys::PlistDictionary& list,
                                                        const std::string& entryName,
                                                        const std::string& receipt,
                                                        const std::string& drive);

namespace xvsi_sys {

void CaptureProductInfos(_XVSI_DATA* data, std::vector<TProdInfo>& products);
int XVSI_FillQuarnelMacData(_XVSI_DATA* data);

// A Debian package name, optionally with ":architecture": the only identifiers ever used in a
// path or handed to a program.
bool IsPackageName(const std::string& name);

}  // namespace xvsi_sys

#endif
