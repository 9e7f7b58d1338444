#pragma once
// The one place through which the agent's transport and state code writes log lines. Until the
// agent is linked with the logging module, the lines go to a sink that the program (or a test)
// installs; with no sink nothing is enabled and nothing is written.

#include <functional>
#include <string_view>

namespace CorvaneSyncer::Log {

using Sink = std::function<void(std::string_view module, int level, std::string_view text)>;

// Whether a line of the module at the level would be written (levels up to maxLevel are).
bool HasLevel(std::string_view module, int level);
void Write(std::string_view module, int level, std::string_view text);
// Replaces the sink; an empty sink switches logging off.
void SetSink(Sink sink, int maxLevel);

}  // namespace CorvaneSyncer::Log
