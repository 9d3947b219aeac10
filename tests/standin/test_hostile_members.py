"""The hostile members' client against the server stand-in: what reaches the
computer they turn against is a relayed scNetActivate from the member's own
address, and a sign-in cycle ends as the server expects it."""

from __future__ import annotations

import cvproto as cv
from conftest import sign_in_request
from hostile_members import Member, member_settings

TARGET = "10.0.0.1"


def test_a_member_reaches_the_target_with_a_relayed_sc_net_activate(standin, links, pki):
    members = member_settings(2)
    srv = standin(tls_cert=pki.server_cert, tls_key=pki.server_key,
                  users={"demo": "demo-password", **{m.user: m.password for m in members}},
                  user_ids={m.user: m.user_id for m in members},
                  addresses={"HW-TARGET": TARGET, **{m.hardware_id: m.address for m in members}})
    target = links(srv.port, tls_ca=pki.ca_cert)
    target.send(sign_in_request("demo", "demo-password", "HW-TARGET").packet(cookie=1))
    target.expect(cv.PT_SESSION, cv.MT_USER_SIGN_IN_RESPONSE)

    made = [Member("127.0.0.1", srv.port, m) for m in members]
    try:
        assert [m.sign_in() for m in made] == [m.address for m in members]
        # The target hears each member come and each user sign in, under the member's id.
        target.quiet_for(0.3)
        updates = [cv.UserACLUpdate.from_payload(p.payload) for p in target.received
                   if p.pt == cv.PT_COMPUTER and p.mt == cv.MT_USER_ACL_UPDATE]
        assert {(str(u.user_id).upper(), u.peer_address) for u in updates} == \
            {(m.user_id, m.address) for m in members}

        start = len(target.received)
        made[1].send_activate(TARGET)
        routed = target.expect(cv.PT_COMPUTER, cv.MT_ROUTED_NOTIFICATION, start=start)
        notification = cv.RoutedNotification.from_payload(routed.payload)
        assert (notification.source, notification.destination, notification.routed_type) == \
            (members[1].address, TARGET, cv.ROUTED_TUNNEL_PACKET)
        inner = cv.NetData.parse(notification.data)   # magic and both sums hold
        assert (inner.pt, inner.mt) == (cv.PT_COMPUTER, cv.MT_SWITCH_CHANNEL)
        control = cv.SwitchChannel.from_payload(inner.payload)
        assert (control.type, control.virtual_address, control.status) == (0, members[1].address, 0)

        # The server's ping is answered on the way (the link stays up); the
        # sign-out is answered.
        since = srv.next_index
        srv.send_ping(conn=srv.connections()[-1])
        made[1].sign_out()
        assert srv.wait_for("packet", pt=cv.PT_COMPUTER, mt=cv.MT_PONG, since=since, timeout=3)
        assert srv.wait_for("packet", pt=cv.PT_SESSION, mt=cv.MT_USER_SIGN_OUT, since=since, timeout=3)
    finally:
        for m in made:
            m.close()
