-- The column names the wire protocol of the connection, not the provider.

ALTER TABLE assistant_runs RENAME COLUMN provider_id TO protocol_id;

ALTER TABLE assistant_compactions RENAME COLUMN provider_id TO protocol_id;
