#pragma once
// Detectors from the bytes of one tarnvale.schema.IDetector message.
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "circuit/detector.h"

namespace Serial {

/// Reads one IDetector message from the whole of `in`: its ppnr member gives a BSLayeredDetector, its detector
/// member a PPNRDetector. Throws std::runtime_error "Could not parse serialized content" for bytes that do not
/// parse and "Component type not supported by serialization" when no member is set; std::invalid_argument
/// "Invalid detector {field}: {value}" for a negative count, more than 8 splitter layers, or an efficiency or
/// reflectivity outside [0, 1].
std::shared_ptr<Detector::ADetector> deserializeDetector(std::istream& in);

/// One detector per serialized string, in order: the perfect detector (named "Perfect") for an empty string,
/// else deserializeDetector of its bytes. Throws what deserializeDetector throws.
Detector::DetectorList makeDetectors(const std::vector<std::string>& serialized);

}  // namespace Serial
