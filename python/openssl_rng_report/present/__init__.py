"""Presentation: tables in text, markdown, JSON and CSV, the pictures, the facts above a table and
their warnings, the options commands share, the page's style."""
