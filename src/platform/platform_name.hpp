#pragma once
// How the texts that the program was designed with read on this platform. The design was
// written for Windows: its texts say "for Windows" and " (Windows)", and name programs by
// their ".exe" files. Constants and pure functions; any thread.

#include <string>
#include <string_view>

namespace bc {

// The platform's own name, where the design's texts name Windows.
inline constexpr std::string_view PLATFORM_NAME = "Linux";

// The file name of the program called `name` ("Bramblecove", "ffmpeg"). Programs carry no
// ".exe" here: the bare name.
inline std::string program_file_name(std::string_view name) { return std::string(name); }

}  // namespace bc
