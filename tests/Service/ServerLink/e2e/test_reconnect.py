"""Reconnection of the server link: a lost link comes back at once, a refused
attempt after 1000 ms and then every 10000 ms (shortened here, and once at
the real values), and a misbehaving server is never hammered."""

from __future__ import annotations

import time

import pytest

from conftest import MODES

# A negative connect-info result: the server refuses the link before it is up.
REFUSE = -2147467259  # 0x80004005


def accept_times(srv, count, timeout):
    """Stand-in times (seconds) of the first `count` accepted connections."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        events = srv.events("accept")
        if len(events) >= count:
            return [e.time for e in events[:count]]
        time.sleep(0.05)
    raise AssertionError(f"only {len(srv.events('accept'))} of {count} connections within {timeout}s")


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


@pytest.mark.parametrize("mode", MODES)
def test_lost_link_comes_back_at_once(mode, standin_factory, driver_factory):
    srv = standin_factory(mode)
    drv = driver_factory(mode, srv.port, "--short-link", "300", "--reconnect-first", "4000")
    drv.expect(r"connected .*")
    time.sleep(0.5)  # longer than the short-link limit
    srv.drop()
    drv.expect(r"disconnected")
    drv.expect(r"signin 0 0x8007006b")
    drv.expect(r"connected .*")
    (first, second) = accept_times(srv, 2, 5)
    closed = srv.events("close")[0].time
    assert second - closed < 2.0, "reconnected at once, not from the reconnect timer (4 s)"


# The reconnect timer is armed after the first refused attempt: its ticks come
# no earlier than first, first + period, ... after that attempt. On a loaded
# machine a tick (and the attempt it starts) may come late, and the gap to the
# next attempt is then shorter than the period, so every attempt is measured
# from the first one; SLACK covers the two processes' readings of the clock.
SLACK = 0.05


def assert_timer_schedule(t, first, period):
    for k in range(1, len(t)):
        assert t[k] - t[0] >= first + (k - 1) * period - SLACK, gaps(t)


def test_refused_attempts_follow_the_reconnect_timer(standin_factory, driver_factory):
    srv = standin_factory("agent", connect_info_result=REFUSE)
    driver_factory("agent", srv.port, "--reconnect-first", "300", "--reconnect-period", "1000")
    t = accept_times(srv, 4, 10)
    assert_timer_schedule(t, 0.3, 1.0)
    assert t[1] - t[0] < 0.9, gaps(t)          # the short first delay, not the period
    assert t[3] - t[0] < 0.3 + 2 * 1.0 + 1.5, gaps(t)


def test_refused_attempts_at_the_real_intervals(standin_factory, driver_factory):
    srv = standin_factory("agent", connect_info_result=REFUSE)
    drv = driver_factory("agent", srv.port)
    t = accept_times(srv, 3, 16)
    assert_timer_schedule(t, 1.0, 10.0)
    assert t[1] - t[0] < 2.5, gaps(t)
    assert t[2] - t[0] < 1.0 + 10.0 + 2.0, gaps(t)
    # Once the server takes the link, the timer is gone: no further attempt.
    srv.configure(connect_info_result=0)
    drv.expect(r"connected .*", timeout=12)
    count = len(srv.events("accept"))
    time.sleep(1.5)
    assert len(srv.events("accept")) == count


def test_links_that_end_at_once_back_off(standin_factory, driver_factory):
    # The server drops every link right after it came up.
    srv = standin_factory("plain", drop_after=0.05)
    driver_factory("plain", srv.port, "--reconnect-first", "200", "--reconnect-period", "1000",
                   "--short-link", "2000")
    g = gaps(accept_times(srv, 6, 12))
    # Each link's end arms the next delay, so every gap is at least that
    # delay: 0.2 s doubling up to the period. A late gap says nothing of the
    # next, so the gaps are not compared with each other.
    for i, gap in enumerate(g):
        assert gap >= min(0.2 * 2 ** i, 1.0) - SLACK, f"delays must grow to the period: {g}"


def test_unknown_status_is_repeated_with_a_growing_delay(standin_factory, driver_factory):
    srv = standin_factory("plain", computer_status=1)
    drv = driver_factory("plain", srv.port, "--retry-min", "200", "--retry-max", "800")
    deadline = time.monotonic() + 10
    while len(srv.packets(1, 33)) < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    times = [e.time for e in srv.packets(1, 33)][:5]
    assert len(times) == 5
    g = gaps(times)
    assert g[0] >= 0.18 and g[1] >= 0.36 and g[2] >= 0.72 and g[3] >= 0.72, g
    assert g[3] < 3.0, g
    srv.configure(computer_status=0)
    drv.expect(r"connected .*", timeout=5)


def test_unanswered_request_does_not_hold_up_the_next_link(standin_factory, driver_factory):
    srv = standin_factory("plain")
    srv.add_rule(1, 33, action="silent", count=1)
    drv = driver_factory("plain", srv.port, "--short-link", "0")
    srv.wait_packet(1, 33)
    srv.drop()
    # The new link asks again at once instead of after the request's time-out.
    drv.expect(r"connected .*", timeout=5)
    assert len(srv.packets(1, 33)) == 2


def test_unanswered_request_times_out_and_is_repeated(standin_factory, driver_factory):
    srv = standin_factory("plain")
    srv.add_rule(1, 33, action="silent", count=1)
    drv = driver_factory("plain", srv.port, "--request-timeout", "500")
    drv.expect(r"error 0x80810005", timeout=5)
    drv.expect(r"connected .*", timeout=5)
