/*
 * Checks that the circuit schema is registered in protobuf's generated descriptor pool. It pins
 * the serialized descriptor size, the top-level and nested message counts, and the first and last
 * message names, so any change to the schema shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

// The schema registers with the generated pool when the objects load; its descriptor is part of the wire contract.
TEST(Schema, RegisteredDescriptorHasTheFixedSizeAndMessageCount) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("circuit.proto");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "tarnvale.schema");

    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.SerializeAsString().size(), 4942u);

    int messages = 0;
    // Counts a message and, recursively, every type nested in it; 36 in all against 30 at the top
    // level leaves 6 nested.
    std::function<void(const google::protobuf::Descriptor*)> count = [&](const google::protobuf::Descriptor* d) {
        ++messages;
        for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i));
    };
    for (int i = 0; i < file->message_type_count(); ++i) count(file->message_type(i));
    EXPECT_EQ(file->message_type_count(), 30);
    EXPECT_EQ(messages, 36);
    EXPECT_EQ(file->message_type(0)->full_name(), "tarnvale.schema.ComplexDouble");
    EXPECT_EQ(file->message_type(29)->full_name(), "tarnvale.schema.FFConfigurator");
}
