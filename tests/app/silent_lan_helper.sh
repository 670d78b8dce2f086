#!/bin/sh
# Stands for the LAN search helper: answers nothing for far longer than a test runs, and has a
# child of its own. Says who they are in the file that SOURCEBENCH_TEST_HELPER_PIDS names.
sleep 60 &
echo "$$ $!" > "$SOURCEBENCH_TEST_HELPER_PIDS.new"
mv "$SOURCEBENCH_TEST_HELPER_PIDS.new" "$SOURCEBENCH_TEST_HELPER_PIDS"
wait
