// The image library's encoders and its decoder of the formats the program's own readers do
// not take, loaded at their first use rather than with the program. That library binds some
// hundred and fifty others as it loads (a tenth of a second of every process's start that
// linked it), and most runs (a matting job, a command that prints a list) never call it.
//
// Each call does what the library's own call of the same name does (cv::imencode,
// cv::imdecode, cv::haveImageWriter), its exceptions included; any thread may call them,
// and the first calls wait for one opening. A library that cannot be opened is an Error
// naming its file. (Opened on a thread of its own ahead of a removal's first preview, it
// slowed the packing beside it: the opening holds the loader's lock for its tenth of a
// second.)
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::image_codecs {

bool encode(const std::string& ext, cv::InputArray image, std::vector<uchar>& bytes,
            const std::vector<int>& params = std::vector<int>());
cv::Mat decode(cv::InputArray buffer, int flags);
bool can_write(const std::string& filename);

// Opens the codecs now, for a server that will serve jobs which write pictures: opened
// before it serves, they are none of its first job's time and memory.
void open();

}  // namespace tsy::image_codecs
