// Wire round trips of one envelope of every kind between the C++ library and an
// independent pure-Python peer, both reading the same text-format cases.

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "child_process.h"
#include "temp_folder.h"
#include "transport.pb.h"

namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::Message;
using vexa::proto::VexaTovrenMessage;

// Case name -> text-format body; a case starts with a line "### <name>".
std::map<std::string, std::string> ReadCases(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> cases;
  std::string line;
  std::string* body = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      body = &cases[line.substr(4)];
    } else if (body != nullptr) {
      body->append(line).push_back('\n');
    }
  }
  return cases;
}

// The chain of selected oneof members, "none" when nothing is selected.
std::string Selection(const Message& envelope) {
  std::string path;
  const Message* message = &envelope;
  while (message->GetDescriptor()->oneof_decl_count() > 0) {
    const auto* member = message->GetReflection()->GetOneofFieldDescriptor(
        *message, message->GetDescriptor()->oneof_decl(0));
    if (member == nullptr) {
      break;
    }
    path += (path.empty() ? "" : ".") + member->name();
    message = &message->GetReflection()->GetMessage(*message, member);
  }
  return path.empty() ? "none" : path;
}

// Every selection an envelope can make: each leaf of the request, response
// and event families, each other envelope member, and the header-only form.
std::set<std::string> EveryEnvelopeKind() {
  std::set<std::string> kinds{"none"};
  const auto* members = VexaTovrenMessage::descriptor()->oneof_decl(0);
  for (int i = 0; i < members->field_count(); ++i) {
    const auto* member = members->field(i);
    const Descriptor* family = member->message_type();
    if (family->oneof_decl_count() == 0) {
      kinds.insert(member->name());
      continue;
    }
    for (int j = 0; j < family->oneof_decl(0)->field_count(); ++j) {
      const auto* wrapper = family->oneof_decl(0)->field(j);
      const auto* leaves = wrapper->message_type()->oneof_decl(0);
      for (int k = 0; k < leaves->field_count(); ++k) {
        kinds.insert(member->name() + "." + wrapper->name() + "." + leaves->field(k)->name());
      }
    }
  }
  return kinds;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class PythonPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cases_ = ReadCases(VEXA_ENVELOPE_CASES);
    ASSERT_FALSE(cases_.empty());
    fs::create_directory(dir_ / "cpp");
    fs::create_directory(dir_ / "py");
    for (const auto& [name, text] : cases_) {
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &expected_[name])) << name;
      std::ofstream(dir_ / "cpp" / (name + ".bin"), std::ios::binary)
          << expected_[name].SerializeAsString();
    }
    RunPeer();
  }

  // Runs the peer once: it checks what C++ wrote and writes its own set.
  void RunPeer() {
    const auto peer = vexa::test::RunToEnd(
        {VEXA_PYTHON, VEXA_PYTHON_PEER, VEXA_ENVELOPE_CASES, (dir_ / "cpp").string(), (dir_ / "py").string()},
        {{"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python"}, {"PYTHONPATH", VEXA_PROTO_PYTHON_DIR}},
        std::chrono::seconds(20));
    peer_output_ = peer.output;
    peer_status_ = peer.status;
  }

  std::map<std::string, std::string> cases_;
  std::map<std::string, VexaTovrenMessage> expected_;
  vexa::test::TempFolder folder_;
  const fs::path dir_ = folder_.path();
  std::string peer_output_;
  int peer_status_ = -1;
};

TEST_F(PythonPeerTest, CasesCoverEveryEnvelopeKindAndSelectWhatTheyName) {
  std::set<std::string> names;
  for (const auto& [name, message] : expected_) {
    names.insert(name);
    EXPECT_EQ(Selection(message), name);
  }
  EXPECT_EQ(names, EveryEnvelopeKind());
}

TEST_F(PythonPeerTest, PythonReadsEveryEnvelopeThatCppWrote) {
  EXPECT_EQ(peer_status_, 0) << peer_output_;
}

TEST_F(PythonPeerTest, CppReadsEveryEnvelopeThatPythonWrote) {
  for (const auto& [name, expected] : expected_) {
    const std::string bytes = ReadFile(dir_ / "py" / (name + ".bin"));
    VexaTovrenMessage received;
    ASSERT_TRUE(received.ParseFromString(bytes)) << name << "\n" << peer_output_;
    EXPECT_EQ(Selection(received), name);
    // Maps compare by content; unknown fields would count as a difference.
    google::protobuf::util::MessageDifferencer differencer;
    std::string differences;
    differencer.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differencer.Compare(expected, received)) << name << ":\n" << differences;
  }
}

}  // namespace
