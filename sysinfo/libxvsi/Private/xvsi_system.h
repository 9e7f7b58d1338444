// Pieces of the naming, hardware and operating-system sections that tests check on their own.
#ifndef XVSI_SYSTEM_H
#define XVSI_SYSTEM_H

#include <string>
#include <vector>

namespace xvsi_sys {

// "<timezone>name (GMT+h:mm)</timezone>" and its line feed; a zero offset reads GMT-0:00.
std::string TimeZoneLine(const std::string& name, long gmtOffsetSeconds);

// Program output as the report takes it: tabs become blanks, carriage returns and empty lines
// go.
std::string CleanProgramOutput(const std::string& text);

// A /proc/self/mounts field with its octal escapes (\040 and the like) undone.
std::string UnescapeMountField(const std::string& field);

// Names in a folder, sorted, without "." and ".."; empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& path);

// Mount points of the local disk file systems, raw (not escaped), in mount-table order.
std::vector<std::string> RetrieveFixedDriveList(const std::string& root);

}  // namespace xvsi_sys

#endif
