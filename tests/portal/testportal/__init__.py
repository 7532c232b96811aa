"""The test portal: a stand-in for the servers the agent reaches over TLS.

Written from the wire formats alone and sharing no code with the agent, so
that it checks our reading of them independently. Tests drive it through
JSON lines on a unix socket (see control.py); each concern lives in its own
module so later formats join as modules of their own.
"""
