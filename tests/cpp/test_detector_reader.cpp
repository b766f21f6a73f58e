/*
 * Serialized detector messages are built with the protobuf schema and read back through
 * Serial::deserializeDetector from a string stream. The tests check which detector class each
 * message member produces, the fields copied into it, and the edges of the accepted value ranges.
 * They also pin the exact text of parse, type and range errors. Serial::makeDetectors is checked
 * for how it maps empty and invalid entries when it builds a list of detectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit.pb.h"
#include "circuit/detector.h"
#include "serial/detector_reader.h"

namespace {

// Sets the detector member of the message, which the first test expects to read back as a
// PPNRDetector. The name is set even when it is the empty default.
std::string ppnrBytes(int wires, int max, double efficiency, const std::string& name = "") {
    tarnvale::schema::IDetector message;
    auto* d = message.mutable_detector();
    d->set_n_wires(wires);
    d->set_max_detections(max);
    d->set_wire_efficiency(efficiency);
    d->set_name(name);
    return message.SerializeAsString();
}

// Sets the ppnr member with a layer count and reflectivity, which the first test expects to read
// back as a BSLayeredDetector, whatever the member is called.
std::string layeredBytes(int layers, double reflectivity, const std::string& name = "") {
    tarnvale::schema::IDetector message;
    auto* p = message.mutable_ppnr();
    p->set_bs_layers(layers);
    p->set_reflectivity(reflectivity);
    p->set_name(name);
    return message.SerializeAsString();
}

// The reader takes an input stream, so the bytes are wrapped in an istringstream; the result is
// the shared detector model.
std::shared_ptr<Detector::ADetector> read(const std::string& bytes) {
    std::istringstream in(bytes);
    return Serial::deserializeDetector(in);
}

// Returns the text of any std::exception that f throws, or "no error" if f returns, so tests can
// compare exact messages. An exception not derived from std::exception is not caught and still
// ends the test.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(DetectorReader, MembersBuildTheirModels) {
    const auto ppnr = read(ppnrBytes(3, 2, 0.75, "wires"));
    // dynamic_cast yields null unless the object is exactly this class or derives from it, and
    // ASSERT_NE stops the test before that null is dereferenced.
    const auto* asPpnr = dynamic_cast<const Detector::PPNRDetector*>(ppnr.get());
    ASSERT_NE(asPpnr, nullptr);
    EXPECT_EQ(asPpnr->n_wires(), 3);
    EXPECT_EQ(asPpnr->max_detections(), 2);
    EXPECT_EQ(asPpnr->wire_efficiency(), 0.75);
    EXPECT_EQ(ppnr->name(), "wires");

    const auto layered = read(layeredBytes(2, 0.25, "tree"));
    const auto* asLayered = dynamic_cast<const Detector::BSLayeredDetector*>(layered.get());
    ASSERT_NE(asLayered, nullptr);
    EXPECT_EQ(asLayered->bs_layers(), 2);
    EXPECT_EQ(asLayered->reflectivity(), 0.25);
    EXPECT_EQ(layered->name(), "tree");

    // Edges of the accepted ranges.
    EXPECT_EQ(read(ppnrBytes(0, 0, 1.0))->kind(), 0);
    // Zero wires, zero detections and efficiency 0.0 are all inside the accepted range.
    EXPECT_EQ(read(ppnrBytes(0, 0, 0.0))->efficiency(), 0.0);
    // Eight layers is the largest count accepted, since nine is refused below.
    EXPECT_EQ(read(layeredBytes(8, 1.0))->kind(), 3);
    // A negative layer count is not refused, unlike n_wires -1; the expected distribution over 3
    // has four entries with all weight on index 1.
    EXPECT_EQ(read(layeredBytes(-1, 0.0))->distribution(3), (std::vector<double>{0, 1, 0, 0}));
}

TEST(DetectorReader, Failures) {
    // Empty bytes parse as a protobuf message with no member set, so the reader reports an
    // unsupported type rather than a parse failure.
    EXPECT_EQ(errorOf([] { read(""); }), "Component type not supported by serialization");
    EXPECT_EQ(errorOf([] { read("\xff\xff\xff"); }), "Could not parse serialized content");
    // A valid message with one stray byte appended fails to parse as a whole, which shows that the
    // reader parses the entire stream.
    EXPECT_EQ(errorOf([] { read(ppnrBytes(0, 0, 1.0) + "\x0a"); }), "Could not parse serialized content");
}

TEST(DetectorReader, RefusesValuesOutsideTheModel) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    const std::vector<Case> cases{
        {ppnrBytes(-1, 0, 1.0), "Invalid detector n_wires: -1"},
        {ppnrBytes(0, -2, 1.0), "Invalid detector max_detections: -2"},
        {ppnrBytes(0, 0, 1.5), "Invalid detector wire_efficiency: 1.5"},
        {ppnrBytes(0, 0, -0.1), "Invalid detector wire_efficiency: -0.1"},
        {ppnrBytes(0, 0, std::nan("")), "Invalid detector wire_efficiency: nan"},
        {layeredBytes(9, 0.5), "Invalid detector bs_layers: 9"},
        {layeredBytes(1, 2.0), "Invalid detector reflectivity: 2"},
        {layeredBytes(1, std::nan("")), "Invalid detector reflectivity: nan"},
    };
    // Only invalid_argument is caught, so a different exception type escapes and fails the test. A
    // case that throws nothing leaves message empty and fails the comparison. Values are printed
    // in short form, so 2.0 shows as "2" and NaN as "nan".
    for (const auto& c : cases) {
        std::string message;
        try {
            read(c.bytes);
        } catch (const std::invalid_argument& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
}

TEST(DetectorReader, MakeDetectors) {
    // Each empty entry becomes a default detector named "Perfect" of kind 0, and each non-empty
    // entry is deserialized.
    const auto list = Serial::makeDetectors({"", ppnrBytes(0, 1, 1.0), ""});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->name(), "Perfect");
    EXPECT_EQ(list[0]->kind(), 0);
    EXPECT_EQ(list[1]->kind(), 1);
    // The two empty entries give two distinct objects, not one shared pointer.
    EXPECT_NE(list[0], list[2]);
    EXPECT_TRUE(Serial::makeDetectors({}).empty());
    // One unreadable entry makes the whole call throw runtime_error.
    EXPECT_THROW(Serial::makeDetectors({"", "not a detector"}), std::runtime_error);
}
