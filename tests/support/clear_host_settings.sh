# Sourced by the shell tests before they set anything: the settings of the
# host or the developer's shell (QUORVIN_STORE, a key, a PIN policy, a clock)
# never reach the programs under test. The tests' own QUORVIN_TEST_ settings
# stay.
for quorvin_setting in $(compgen -e); do
  if [[ "$quorvin_setting" == QUORVIN_* && "$quorvin_setting" != QUORVIN_TEST_* ]]; then
    unset "$quorvin_setting"
  fi
done
unset quorvin_setting
