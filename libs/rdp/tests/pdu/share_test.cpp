#include "rdp/pdu/share.hpp"

#include "errors/testing/matchers.hpp"
#include "test_util.hpp"

using errors::testing::Failed;
using errors::testing::Succeeded;

using namespace rdp::pdu;
using rdp::test::hex;

TEST(Share, ClientSynchronizeWholePdu) {
    // A whole client synchronize PDU (not a document example): user 1004, share 0x103ea.
    const ShareContext ctx{1004, 1003, 0x000103EA};
    const std::vector<std::uint8_t> body = hex("01 00 ea 03");
    auto pdu = encode_client_share_data(ctx, pdu_type2::SYNCHRONIZE, body);
    EXPECT_EQ(pdu, hex("03 00 00 24 02 f0 80 64 00 03 03 eb 70 16"
                       "16 00 17 00 ec 03 ea 03 01 00 00 01 08 00 1f 00 00 00 01 00 ea 03"));
}

TEST(Share, DecodeDataAndControl) {
    auto data = encode_share_data(0x10203, 1002, pdu_type2::FONTMAP,
                                  hex("01 02 03 04 05 06 07 08"));
    auto d = decode_share_pdu(data);
    ASSERT_THAT(d, Succeeded());
    EXPECT_EQ(d->control.pdu_type, ShareControlPduType::data);
    EXPECT_EQ(d->control.pdu_source, 1002);
    ASSERT_TRUE(d->data.has_value());
    EXPECT_EQ(d->data->share_id, 0x10203u);
    EXPECT_EQ(d->data->pdu_type2, pdu_type2::FONTMAP);
    EXPECT_EQ(d->body.size(), 8u);
    rdp::test::expect_every_prefix_fails(data, decode_share_pdu);
    // Padding a server appends behind the PDU is not part of its body.
    auto padded = data;
    padded.insert(padded.end(), {0, 0, 0});
    auto p = decode_share_pdu(padded);
    ASSERT_THAT(p, Succeeded());
    EXPECT_EQ(p->control.total_length, data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(p->body.begin(), p->body.end()),
              hex("01 02 03 04 05 06 07 08"));

    auto ctl = encode_share_control(ShareControlPduType::deactivate_all, 1002, hex("01 00 00 00"));
    auto c = decode_share_pdu(ctl);
    ASSERT_THAT(c, Succeeded());
    EXPECT_EQ(c->control.pdu_type, ShareControlPduType::deactivate_all);
    EXPECT_FALSE(c->data.has_value());
    EXPECT_EQ(c->body.size(), 4u);
}

TEST(Share, FlowPduAndMalformed) {
    auto flow = decode_share_pdu(hex("00 80 41 00 00 00"));
    ASSERT_THAT(flow, Succeeded());
    EXPECT_TRUE(flow->flow);
    const char* bad[] = {
        "06 00 1f 00 ea 03",                                      // unknown type
        "10 00 17 00 ea 03 00 00",                                // total length overruns
        "04 00 17 00 ea 03",                                      // total shorter than header
        "12 00 17 00 ea 03 01 00 00 00 00 01 04 00 1f 20 00 00",  // compressed
    };
    for (const char* b : bad) EXPECT_THAT(decode_share_pdu(hex(b)), Failed()) << b;
}
