#include "session/stage.hpp"

#include "errors/try.hpp"

namespace worker {

namespace {

class StackStage final : public Stage {
public:
    explicit StackStage(const rdp::ConnectionResult& connection) : stage_(connection) {}

    errors::Result<Outputs> process_pdu(rdp::DesktopImage& image, rdp::pdu::Action action,
                                        std::span<const std::uint8_t> pdu) override {
        return chain(stage_.process_pdu(image, action, pdu));
    }
    errors::Result<Outputs> process_input(rdp::DesktopImage& image,
                                          std::span<const rdp::InputEvent> events) override {
        return chain(stage_.process_input(image, events));
    }
    errors::Result<Outputs> request_shutdown() override { return chain(stage_.request_shutdown()); }
    void record_pointer_position(std::uint16_t x, std::uint16_t y) override {
        stage_.record_pointer_position(x, y);
    }

private:
    static errors::Result<Outputs> chain(rdp::StackResult<Outputs> r) { return TRY(std::move(r)); }
    rdp::SessionStage stage_;
};

}  // namespace

std::unique_ptr<Stage> make_stage(const rdp::ConnectionResult& connection) {
    return std::make_unique<StackStage>(connection);
}

}  // namespace worker
