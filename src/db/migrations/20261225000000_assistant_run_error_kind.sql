-- What a failed run's error is, by its kind's name ("rate_limited", …); runs stored
-- before it have none.

ALTER TABLE assistant_runs ADD COLUMN error_kind TEXT;
