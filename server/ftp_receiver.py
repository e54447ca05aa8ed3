#!/usr/bin/env python3
"""Runs the studio's FTP receiver (studio/ftp/receiver.py) from the package beside this file:

    python3 ftp_receiver.py <inbox> --config <file> [--new-password <user>]
"""

import os
import sys

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from studio.ftp.receiver import main

    sys.exit(main())
