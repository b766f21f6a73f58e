/*
 * Parses one IDetector message and checks every count and fraction before building a detector from
 * the member that is set. The ppnr member gives a BSLayeredDetector and the detector member gives
 * a PPNRDetector. makeDetectors applies this to a list of byte strings in order and turns each
 * empty string into a perfect detector.
 */
#include "serial/detector_reader.h"

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>
#include <string_view>

#include "circuit.pb.h"
#include "serial/message_reader.h"

namespace Serial {

namespace {

// Splitter trees beyond 8 layers have more leaves than a state has modes.
constexpr int kMaxLayers = 8;

template <class T>
[[noreturn]] void refuse(std::string_view field, T value) {
    // For example, refuse("n_wires", -3) throws "Invalid detector n_wires: -3".
    throw std::invalid_argument(fmt::format("Invalid detector {}: {}", field, value));
}

int32_t nonNegativeCount(int32_t value, std::string_view field) {
    if (value < 0) refuse(field, value);
    return value;
}

double unitInterval(double value, std::string_view field) {
    // The negated test also refuses NaN, since every comparison with NaN is false.
    if (!(value >= 0.0 && value <= 1.0)) refuse(field, value);
    return value;
}

}  // namespace

std::shared_ptr<Detector::ADetector> deserializeDetector(std::istream& in) {
    tarnvale::schema::IDetector message;
    parseWholeStream(in, message);
    switch (message.type_case()) {
        case tarnvale::schema::IDetector::kPpnr: {
            const auto& p = message.ppnr();
            // Only the upper bound is checked here, so 9 is refused while 8 passes.
            if (p.bs_layers() > kMaxLayers) refuse("bs_layers", p.bs_layers());  // 0 or less: no layer
            const double reflectivity = unitInterval(p.reflectivity(), "reflectivity");
            return std::make_shared<Detector::BSLayeredDetector>(p.bs_layers(), reflectivity, std::string(p.name()));
        }
        case tarnvale::schema::IDetector::kDetector: {
            const auto& d = message.detector();
            const int wires = nonNegativeCount(d.n_wires(), "n_wires");
            const int maxDetections = nonNegativeCount(d.max_detections(), "max_detections");
            const double efficiency = unitInterval(d.wire_efficiency(), "wire_efficiency");
            return std::make_shared<Detector::PPNRDetector>(wires, maxDetections, efficiency, std::string(d.name()));
        }
        default: throwUnsupportedType();
    }
}

Detector::DetectorList makeDetectors(const std::vector<std::string>& serialized) {
    Detector::DetectorList detectors;
    detectors.reserve(serialized.size());
    for (const auto& bytes : serialized) {
        // Empty bytes would parse into a message with no member set, which deserializeDetector
        // refuses. This check is what makes an empty string mean a perfect detector instead of an
        // error.
        if (bytes.empty()) {
            detectors.push_back(std::make_shared<Detector::PPNRDetector>(0, 0, 1.0, std::string("Perfect")));
            continue;
        }
        std::istringstream in(bytes);
        detectors.push_back(deserializeDetector(in));
    }
    return detectors;
}

}  // namespace Serial
