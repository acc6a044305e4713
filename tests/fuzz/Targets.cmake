# The libFuzzer targets, one line each: the name, the test area's label, the seeds made
# for it (none, bird or reply; files in seeds/<name> join the corpus whatever the kind)
# and the target's source in tests/fuzz. Read twice: by tests/fuzz/CMakeLists.txt, whose
# updater_fuzz_target() adds the CTest test, and by the instrumented build
# (instrumented/CMakeLists.txt), whose updater_fuzz_target() builds the executable.

# BIRD files, whole and as payloads.
updater_fuzz_target(bird_file LABEL bird SEED bird SOURCE FuzzBirdFile.cpp)
# Update-server replies, and the texts of them that carry numbers.
updater_fuzz_target(server_reply LABEL server SEED reply SOURCE FuzzServerReply.cpp)
updater_fuzz_target(build_number LABEL server SOURCE FuzzBuildNumber.cpp)
# Attribute files, through the store's reader and writer.
updater_fuzz_target(settings LABEL store SOURCE FuzzSettings.cpp)
# Names in the store directory, on a real directory tree.
updater_fuzz_target(store_names LABEL store SOURCE FuzzStoreNames.cpp)
# The command line: the option parser and the parameters.
updater_fuzz_target(command_line LABEL cli SOURCE FuzzCommandLine.cpp)
# USB serial-number strings and TCP/IP discovery replies, and the rows made of them.
updater_fuzz_target(usb_serial LABEL discovery SOURCE FuzzUsbSerial.cpp)
updater_fuzz_target(discovery_reply LABEL discovery SOURCE FuzzDiscoveryReply.cpp)
# linkSpec records in their wire form, the test link servers' replies pass, and the
# device table printed from them.
updater_fuzz_target(link_spec LABEL discovery SOURCE FuzzLinkSpec.cpp)
# The stream object's readers and its unget ring.
updater_fuzz_target(stream_record LABEL core SOURCE FuzzStream.cpp)
# What a link does with the bytes it receives, through the engine's arrival seam: the
# handshake, packet assembly, heartbeats and routing; and COBS frames read through the
# COBS stream as the reader reads them.
updater_fuzz_target(link_arrival LABEL link SOURCE FuzzLinkArrival.cpp)
updater_fuzz_target(cobs_arrival LABEL link SOURCE FuzzCobsArrival.cpp)
# UEI replies: value matching and byte-sequence reassembly.
updater_fuzz_target(uei_reply LABEL api SOURCE FuzzUeiReply.cpp)
# Upgrade-protocol replies, through the upgrade entity's own exchange.
updater_fuzz_target(upgrade_reply LABEL e2e SOURCE FuzzUpgradeReply.cpp)
# What the boot ROMs of the recovery send: the LPC ISP client's lines (serial number,
# return codes, echo, Read with its uudecode), the SDP client's answers through either
# transport's layout, and the HID input reports an answer is gathered from.
updater_fuzz_target(lpc_reply LABEL recovery SOURCE FuzzLpcReply.cpp)
updater_fuzz_target(sdp_reply LABEL recovery SOURCE FuzzSdpReply.cpp)
updater_fuzz_target(hid_report LABEL recovery SOURCE FuzzHidReport.cpp)
# Stream sample packets through a streaming Link's filter, and store-slot and
# factory-data replies through their protocols.
updater_fuzz_target(stream_sample LABEL api SOURCE FuzzStreamSample.cpp)
updater_fuzz_target(slot_reply LABEL api SOURCE FuzzSlotReply.cpp)
# The link server: the broker's intake of client frames (connections coming and going,
# the worker taking requests in turn), device replies as the worker matches them, and
# frames from a server as a client link receives them (over a real ZeroMQ client
# stream to a ROUTER of the target's own, on loopback).
updater_fuzz_target(server_intake LABEL linkserver SOURCE FuzzServerIntake.cpp)
updater_fuzz_target(device_reply LABEL linkserver SOURCE FuzzDeviceReply.cpp)
updater_fuzz_target(client_frames LABEL linkserver SOURCE FuzzClientFrames.cpp)
