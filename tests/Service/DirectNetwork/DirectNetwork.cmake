# Two real cvservice behind nftables NATs (root, network namespaces named
# with the test's pid): their peers move from the relayed tunnel to a direct
# encrypted socket where the NATs allow it. One ctest per row, so that the
# rows, each a minute or two of real time, run side by side.
function(direct_network_test _function _row)
  add_test(NAME cvservice_direct_network.${_row}
           COMMAND /usr/bin/python3 -m pytest -q -s -p no:cacheprovider
                   "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/test_direct_network.py::${_function}[${_row}]")
  set_tests_properties(cvservice_direct_network.${_row} PROPERTIES
                       LABELS "e2e;nat"
                       TIMEOUT 900
                       PROCESSORS 2
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;CVSERVICE=$<TARGET_FILE:cvservice>")
endfunction()

# One test per pair of NATs.
foreach(_row 1-open-portrestricted 1-late-detection open-open 2-portrestricted 3-reject 4-fullcone-symrandom
             5-portrestricted-symseq 6-portrestricted-symrandom 7-tcp 8-tcp-dropped)
  direct_network_test(test_peers_move_to_a_direct_socket_where_the_nats_allow ${_row})
endforeach()

# One side's direct tunnel ends while both stay online: the pair talks again
# soon after that side's new set-up, with keep-alive on or off and whether the
# ICMP of its closed port arrives or not.
foreach(_row ended-heartbeat0-icmp ended-heartbeat0-noicmp ended-heartbeat1-icmp ended-heartbeat1-noicmp)
  direct_network_test(test_a_peer_whose_side_ended_is_heard_again ${_row})
endforeach()

# A forged datagram (a sound header declaring a long body, nothing behind it)
# into a switched UDP tunnel costs only itself: a's pings are still answered.
direct_network_test(test_a_forged_datagram_costs_only_itself forged-datagram)

# The server stops reading while a relayed flood fills the link: the direct
# tunnel keeps carrying pings, with the flood and without it.
direct_network_test(test_direct_frames_flow_while_the_server_reads_nothing flood-tcp)

# A relayed flood fills a's link to the server before a and b meet: their
# direct set-up still gets through, three times (three set-ups).
foreach(_row setup-under-flood-1 setup-under-flood-2 setup-under-flood-3)
  direct_network_test(test_a_direct_set_up_gets_through_a_relayed_flood ${_row})
endforeach()

# The direct path blocked for 200 s, then restored: the pair goes direct again
# within one capped back-off of the restore.
direct_network_test(test_a_pair_goes_direct_again_after_an_outage outage-restore)

# b's server link delayed 5 s each way: the pair still goes direct within one capped back-off and a set-up.
direct_network_test(test_a_pair_on_a_slow_relay_goes_direct slow-relay)

# 8 and 16 hostile members ask a for direct tunnels every second and never
# key: some never answer, some answer and send one KSIP text, some connect a
# bridge and send switch-channel types. b still goes direct with a within 30 s
# of its first frame, and the members' joins stay within a's bound a minute.
# And what one member signing in, asking and signing out again and again
# costs a.
# The "ping" rows: the members make a send them frames (each pings a once a
# second, relayed, and a answers), so a's own frames start its attempts for
# them; they answer a's attempts (and connect a bridge) and do not ask.
foreach(_row hostile-8 hostile-16 hostile-answer-8 hostile-answer-16 hostile-bridge-8 hostile-bridge-16
             hostile-bridge-udp-8 hostile-ping-answer-8 hostile-ping-answer-32 hostile-ping-bridge-8)
  direct_network_test(test_hostile_members_do_not_keep_a_pair_from_going_direct ${_row})
endforeach()
direct_network_test(test_a_member_cycling_its_sign_in_costs_a_little hostile-cycle)
