# The kernel's same-page scanner, set for a test and put back after it: a
# test in bash sources this file.
#
#   scanner_set pages_to_scan 20000 sleep_millisecs 10 run 1
#   why=$(scanner_changed) || fail "$why"     # in each wait on the scanner
#   scanner_restore                           # in the test's EXIT trap
#
# A test that sets the scanner needs it to itself: another user of the
# scanner that changes a setting meanwhile makes the test's waits long or
# its figures wrong. scanner_changed says which setting changed, to what,
# so that a wait fails at once with that reason rather than at its limit.
# tests/scanner.py does the same for the tests in Python.

scanner_dir=/sys/kernel/mm/ksm
declare -A scanner_saved=() scanner_wanted=()
scanner_order=()

# Sets each NAME to its VALUE, in the order given; the first value of each
# is kept to be put back.
scanner_set() {
  while (($# >= 2)); do
    if [ -z "${scanner_saved[$1]+set}" ]; then
      scanner_saved[$1]=$(cat $scanner_dir/$1)
      scanner_order+=("$1")
    fi
    echo "$2" >$scanner_dir/$1
    scanner_wanted[$1]=$2
    shift 2
  done
}

# Prints which setting another process changed, and fails; silent while
# each holds what the test set.
scanner_changed() {
  local name now
  for name in "${!scanner_wanted[@]}"; do
    now=$(cat $scanner_dir/$name)
    if [ "$now" != "${scanner_wanted[$name]}" ]; then
      echo "another user of the scanner changed $scanner_dir/$name while this test ran: the test" \
        "set it to ${scanner_wanted[$name]}, it is now $now; this test needs the scanner to itself"
      return 1
    fi
  done
}

# Puts back each setting as it was before the first scanner_set.
scanner_restore() {
  local name
  for name in "${scanner_order[@]}"; do
    echo "${scanner_saved[$name]}" >$scanner_dir/$name
  done
  scanner_wanted=()
}
